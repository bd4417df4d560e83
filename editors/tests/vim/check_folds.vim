" Run by vim -es on folds.kvx: the fold level of each line, and the
" lines each fold spans once all are closed (a fold written [first, last]
" at the level given). Writes the mismatches to standard error and exits 1
" when there is one.
let s:levels = [1, 2, 2, 2, 1, 1, 1, 0, 1, 1, 2, 2, 2, 1, 1, 0]
let s:folds = [[1, [1, 5]], [2, [2, 4]], [1, [6, 7]], [1, [9, 13]], [2, [11, 13]], [1, [14, 15]]]
let s:failures = []
for s:line in range(1, line('$'))
  if foldlevel(s:line) != s:levels[s:line - 1]
    call add(s:failures, printf('line %d: fold level %d, expected %d', s:line, foldlevel(s:line), s:levels[s:line - 1]))
  endif
endfor
for [s:level, s:span] in s:folds
  execute 'setlocal foldlevel=' . (s:level - 1)
  let s:found = [foldclosed(s:span[0]), foldclosedend(s:span[0])]
  if s:found != s:span
    call add(s:failures, printf('level %d: fold %s, expected %s', s:level, string(s:found), string(s:span)))
  endif
endfor
if &foldmethod !=# 'expr'
  call add(s:failures, 'foldmethod is ' . &foldmethod . ', not expr')
endif
if empty(s:failures)
  qall!
endif
for s:failure in s:failures
  verbose echo s:failure . "\n"
endfor
cquit 1
