" Vim syntax file
" Language:    a DOS batch file that carries Qel code for tolva
"
" tolva reads the lines after a line that begins with GOTO TOLVA_EXIT up to
" a line that begins with :TOLVA_EXIT (both after leading white space,
" without regard to case), as often as such pairs follow; the command
" interpreter jumps over them.  Those sections are highlighted as Qel, the
" marker lines as markers, the rest as a batch file.

if exists("b:current_syntax")
  finish
endif

runtime! syntax/dosbatch.vim
unlet! b:current_syntax
syn include @qelCode syntax/qel.vim
unlet! b:current_syntax

" The batch syntax makes goto a keyword, and a keyword wins over a region
" that starts at its column: goto becomes a match, so that the section,
" defined later, wins on its marker line.
syn clear dosbatchStatement
syn case ignore
syn keyword dosbatchStatement call exit
syn match dosbatchStatement "\<goto\>"
syn case match

syn region qelBatchSection matchgroup=qelBatchMarker keepend contains=@qelCode
      \ start="\c^\s*goto tolva_exit.*$" end="\c^\s*:tolva_exit.*$"

hi def link qelBatchMarker PreProc

let b:current_syntax = "qelbat"
