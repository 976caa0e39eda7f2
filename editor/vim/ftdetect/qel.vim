" Vim file-type detection for Qel, the scripting language of tolva.
"
" *.qel is Qel (tolva finds file names without regard to case, so any
" spelling of the extension).  A batch file (*.bat) holding a line that
" begins with GOTO TOLVA_EXIT carries Qel code after that line, up to a line
" that begins with :TOLVA_EXIT; it is the file type qelbat: the batch
" syntax with the Qel sections highlighted as Qel.
au BufNewFile,BufRead *.[qQ][eE][lL] setfiletype qel
au BufNewFile,BufRead *.[bB][aA][tT]
      \ if search('\c^\s*goto tolva_exit', 'nw') | set filetype=qelbat | endif
