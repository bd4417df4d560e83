" Run by vim -es on sample.kvx: the syntax group at each (line, column) of
" the table, innermost first; a group written -name must not be there. Writes the mismatches to standard error and
" exits 1 when there is one.
let s:expected = [
      \ [1, 2, 'kvxKeyword'], [1, 6, 'kvxDefinedName'], [1, 16, 'kvxString'], [1, 30, 'kvxDelimiter'],
      \ [1, 40, 'kvxKeyword'],
      \ [2, 19, 'kvxDelimiter'], [2, 41, 'kvxComment'], [2, 34, 'kvxDelimiter'], [2, 4, 'htmlArg'],
      \ [3, 2, 'kvxKeyword'], [3, 9, 'kvxNumber'], [3, 13, 'kvxKeyword'], [3, 30, 'kvxKeyword'],
      \ [4, 17, 'kvxDelimiter'], [4, 10, 'javaScript'],
      \ [5, 2, 'kvxKeyword'], [5, 12, 'sqlStatement'], [5, 42, 'kvxDelimiter'], [5, 56, 'kvxKeyword'],
      \ [6, 1, 'kvxLineComment'],
      \ [7, 5, 'kvxOperator'], [7, 8, 'kvxKeyword'], [7, 13, '-kvxTag'], [7, 18, '-kvxTag'],
      \ [7, 36, 'kvxString'], [7, 45, 'kvxComment'], [7, 52, 'kvxOperator'], [7, 58, 'kvxDelimiter'],
      \ [7, 59, '-kvxOutput'],
      \ ]
let s:failures = []
for [s:line, s:column, s:group] in s:expected
  let s:stack = map(synstack(s:line, s:column), 'synIDattr(v:val, "name")')
  if s:group[0] ==# '-'
    if index(s:stack, s:group[1:]) >= 0
      call add(s:failures, printf('%d:%d: unexpected %s in %s', s:line, s:column, s:group[1:], string(s:stack)))
    endif
  elseif index(s:stack, s:group) < 0
    call add(s:failures, printf('%d:%d: expected %s, found %s', s:line, s:column, s:group, string(s:stack)))
  endif
endfor
if &filetype !=# 'kvx'
  call add(s:failures, 'filetype is ' . &filetype . ', not kvx')
endif
if empty(s:failures)
  qall!
endif
for s:failure in s:failures
  verbose echo s:failure . "\n"
endfor
cquit 1
