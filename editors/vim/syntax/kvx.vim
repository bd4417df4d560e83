" Vim syntax file
" Language: korvex pages (.kvx): HTML with the page language in page text,
"           attribute values, scripts and styles, and SQL statements.
if exists('b:current_syntax')
  finish
endif

runtime! syntax/html.vim
unlet! b:current_syntax
syn include @kvxSql syntax/sql.vim
unlet! b:current_syntax

syn case match

" The page language reaches into every HTML group; not into its own code.
syn cluster kvxNotHere contains=kvxComment,kvxLineComment,kvxString,kvxOutput,kvxTag,kvxDefinition,@kvxSql,kvxStatement

syn region kvxComment start=+/\*+ end=+\*/+ keepend containedin=ALLBUT,@kvxNotHere
syn match kvxLineComment +//\%([ \t]\|$\)\%([ \t]*-->\)\@!.*$+ containedin=ALLBUT,@kvxNotHere

" Code inside a tag or <? ...>.
syn region kvxString start=+"+ skip=+\\.+ end=+"+ contained contains=kvxEscape
syn region kvxString start=+'+ skip=+\\.+ end=+'+ contained contains=kvxEscape
syn match kvxEscape +\\.+ contained
syn match kvxNumber +\%(\<\|\.\)\d*\.\?\d\+\>+ contained
syn keyword kvxConstant true false null emptytuple contained
syn keyword kvxSpecial this parent creator defbody contained
" A > ends the tag even inside parentheses; > and >= compare only as &gt; and &ge;.
syn match kvxOperator +==\|!=\|&&\|||\|<=\|&\%(lt\|le\|gt\|ge\);\=\|[-+*/%@!=<,()]+ contained
syn cluster kvxCode contains=kvxString,kvxNumber,kvxConstant,kvxSpecial,kvxOperator,kvxComment,kvxLineComment

syn region kvxOutput matchgroup=kvxDelimiter start=+<?\%([^\n?]*?>\)\@!+ end=+>+ contains=@kvxCode containedin=ALLBUT,@kvxNotHere

syn region kvxDefinition matchgroup=kvxKeyword start=+<\s*\%(defclass\|defenv\|def\)\>\ze\s*+ end=+>+ contains=kvxDefinedName,@kvxCode containedin=ALLBUT,@kvxNotHere
syn match kvxDefinedName +\%(<\s*\%(defclass\|defenv\|def\)\s\+\)\@<=[A-Za-z_][A-Za-z0-9_$]*+ contained

syn region kvxTag matchgroup=kvxKeyword start=+<\s*\%(if\|elsif\|else\|while\|forsep\|forin\|for\|assign\|let\|kvx\|inherit\|defbody\|callenv\|return\|break\|defwysiwyg\|defnowysiwyg\|defpara\|defcontpara\|definpara\|deftranspara\|defhtml\|defautoclose\|defremovecdata\|writefile\|shell\|mail\|includeonce\|include\|dbrowend\|dbrow\|dbhead\|dbbody\|dbcolumn\|dbfoot\|dbempty\|dbsep\|dbtop\|db\|field\|fname\)\>+ end=+>+ contains=@kvxCode containedin=ALLBUT,@kvxNotHere
syn match kvxKeyword +</\s*\%(if\|while\|forin\|for\|assign\|defclass\|defenv\|def\|callenv\|writefile\|shell\|mail\|include\|dbquery\|dbupdate\|dbdatabase\|db\)\>\s*>+ containedin=ALLBUT,@kvxNotHere

" A statement is SQL up to the first section tag or the end of the query.
syn region kvxStatement matchgroup=kvxKeyword start=+<\s*dbquery\>[^>]*>+ end=+\ze<\s*/\?db+ contains=kvxOutput,kvxTag,kvxComment,@kvxSql containedin=ALLBUT,@kvxNotHere
syn region kvxStatement matchgroup=kvxKeyword start=+<\s*\%(dbupdate\|dbstamp\|dbdatabase\)\>[^>]*>+ end=+</\s*\%(dbupdate\|dbdatabase\|db\)\s*>+ contains=kvxOutput,kvxTag,kvxComment,@kvxSql containedin=ALLBUT,@kvxNotHere

hi def link kvxComment Comment
hi def link kvxLineComment Comment
hi def link kvxString String
hi def link kvxEscape SpecialChar
hi def link kvxNumber Number
hi def link kvxConstant Constant
hi def link kvxSpecial Special
hi def link kvxOperator Operator
hi def link kvxDelimiter PreProc
hi def link kvxKeyword Statement
hi def link kvxDefinedName Function

let b:current_syntax = 'kvx'
