" korvex pages
autocmd BufNewFile,BufRead *.kvx setfiletype kvx
