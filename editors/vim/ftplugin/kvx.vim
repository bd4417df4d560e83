" Vim file-type plugin for korvex pages (.kvx): folds on the language's
" blocks (<def>, <defenv>, <defclass>, <if>, <while>, <for>, <forin>,
" <dbquery>) and on comments of more than one line. let g:kvx_fold = 0
" before it loads leaves the fold settings alone.
if exists('b:did_ftplugin')
  finish
endif
let b:did_ftplugin = 1

if get(g:, 'kvx_fold', 1)
  setlocal foldmethod=expr foldexpr=KvxFoldLevel(v:lnum)
  let b:undo_ftplugin = 'setlocal foldmethod< foldexpr<'
endif

" What opens or closes a fold: a block tag, its closing tag, a comment's
" ends, and a line comment (its rest of the line is skipped). A line comment
" needs a blank or the line end after the //, as in the page language.
let s:blocks = 'def\|defenv\|defclass\|if\|while\|for\|forin\|dbquery'
let s:pattern = '<\s*\%(' . s:blocks . '\)\>\|</\s*\%(' . s:blocks . '\)\s*>\|/\*\|\*/\|//\%(\s\|$\)'

" The fold levels of every line, worked out once for each change of the
" buffer: Vim asks for the lines one by one.
function! s:Levels() abort
  if get(b:, 'kvx_fold_tick', -1) == b:changedtick
    return b:kvx_fold_levels
  endif
  let l:levels = []
  let l:depth = 0
  let l:comment = 0
  for l:text in getline(1, '$')
    let l:start = l:depth
    let l:lowest = l:depth
    let l:at = 0
    while 1
      let l:found = matchstrpos(l:text, l:comment ? '\*/' : s:pattern, l:at)
      if l:found[1] < 0
        break
      endif
      let l:at = l:found[2]
      let l:word = l:found[0]
      if l:word =~# '^//'
        break
      elseif l:word ==# '/*'
        let l:comment = 1
        let l:depth += 1
      elseif l:word ==# '*/'
        let l:comment = 0
        let l:depth -= 1
      elseif l:word =~# '^</'
        let l:depth -= 1
      else
        let l:depth += 1
      endif
      let l:depth = max([l:depth, 0])
      let l:lowest = min([l:lowest, l:depth])
    endwhile
    if l:depth > l:lowest
      call add(l:levels, '>' . l:depth)
    elseif l:depth < l:start
      call add(l:levels, '<' . (l:depth + 1))
    else
      call add(l:levels, l:depth)
    endif
  endfor
  let b:kvx_fold_tick = b:changedtick
  let b:kvx_fold_levels = l:levels
  return l:levels
endfunction

function! KvxFoldLevel(lnum) abort
  return get(s:Levels(), a:lnum - 1, 0)
endfunction
