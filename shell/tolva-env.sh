# tolva-env.sh - lets tolva scripts change the environment of the shell that
# started them, as they change the parent shell's environment on DOS.
#
# Source this file from ~/.bashrc (or any POSIX shell's start-up file):
#
#     . /path/to/tolva/shell/tolva-env.sh
#
# It defines a function `tolva` that runs the interpreter with
# TOLVA_ENV_FILE naming a fresh temporary file.  At the normal end of a run
# the interpreter writes there, as `export NAME='value'` and `unset NAME`
# lines, what the script changed in the environment (values single-quoted,
# so nothing in them is expanded or run; names that are no shell
# identifiers left out).  The function then sources that file into the
# current shell and removes it.  A run that ends with an error writes
# nothing, so nothing changes.  The interpreter's exit status is kept.
#
# TOLVA_BIN names the interpreter to run (default: `tolva` along PATH).

tolva() {
  _tolva_env_file=$(mktemp "${TMPDIR:-/tmp}/tolva-env.XXXXXX") || return 1
  TOLVA_ENV_FILE=$_tolva_env_file command "${TOLVA_BIN:-tolva}" "$@"
  _tolva_status=$?
  if [ -s "$_tolva_env_file" ]; then
    . "$_tolva_env_file"
  fi
  rm -f "$_tolva_env_file"
  unset _tolva_env_file
  return $_tolva_status
}
