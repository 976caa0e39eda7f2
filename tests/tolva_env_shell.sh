#!/usr/bin/env bash
# The shell function of shell/tolva-env.sh round trip: a script's changes to
# its environment reach the shell that started it, in bash and in sh; values
# with quotes, $(...), backquotes, newlines and spaces arrive unchanged and
# run nothing; a removed variable is unset; a run ended by an error changes
# nothing.
#   usage: tolva_env_shell.sh TOLVA SOURCE_DIR
set -u
TOLVA=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SRC=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0
check() {  # name, got, want
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  got:  %q\n  want: %q\n' "$1" "$2" "$3"
    fail=1
  fi
}

cat > set.qel <<'QEL'
main() {
  QUOTED = "it's \"quoted\" $(touch ran1) `touch ran2` $HOME";
  SPACES = "  two  spaces ";
  LINES = "one\ntwo";
  NUMBER = 42;
  undefine(GONE);
  Mixed = 1;
  S.x = 1;
}
QEL
cat > fail.qel <<'QEL'
main() { LATER = "set"; undefine(KEPT); x = 1 / 0; }
QEL

for sh in bash sh; do
  out=$(env -i PATH="$PATH" TOLVA_BIN="$TOLVA" GONE=here KEPT=yes "$sh" -c '
    . "$1/shell/tolva-env.sh"
    tolva set.qel; s1=$?
    tolva fail.qel 2>/dev/null; s2=$?
    printf "%s|%s|%s|%s|%s|%s|%s|%s|%s\n" "$QUOTED" "$SPACES" "$LINES" "$NUMBER" "${GONE-unset}" "${KEPT-unset}" "${LATER-unset}" "$s1" "$s2"
    env | grep -c "^S\\.\\|^TOLVA_ENV_FILE=" 
  ' sh "$SRC")
  want=$(printf '%s\n%s' "it's \"quoted\" \$(touch ran1) \`touch ran2\` \$HOME|  two  spaces |one
two|42|unset|yes|unset|0|1" 0)
  check "$sh round trip" "$out" "$want"
  check "$sh nothing ran" "$(ls ran1 ran2 2>/dev/null)" ""
done

# The file itself: one export per changed identifier, unset for the removed.
env -i PATH="$PATH" TOLVA_ENV_FILE="$work/env.sh" GONE=1 SAME=1 "$TOLVA" 'A = "x y"; undefine(GONE); SAME = 1; B.c = 2;'
check "file" "$(cat env.sh)" "export A='x y'
unset GONE"
rm -f env.sh
env -i PATH="$PATH" TOLVA_ENV_FILE="$work/env.sh" "$TOLVA" 'A = 1; x = 1 / 0;' 2>/dev/null
check "no file after an error" "$(ls env.sh 2>/dev/null)" ""

# The script cannot move the file or have it name another one.
env -i PATH="$PATH" TOLVA_ENV_FILE="$work/env.sh" "$TOLVA" 'TOLVA_ENV_FILE = "other.sh"; B = 2;'
check "file stays where the starter named it" "$(cat env.sh; ls other.sh 2>/dev/null)" "export B='2'"
# A script that replaces itself by a child (P_OVERLAY) has written the file
# before the child starts.
rm -f env.sh
env -i PATH="$PATH" TOLVA_ENV_FILE="$work/env.sh" "$TOLVA" 'C = "before exec"; spawn(P_OVERLAY, "true");'
check "file written before an overlay" "$(cat env.sh)" "export C='before exec'"
# A host environment larger than any DOS block (65520 bytes) does not make
# every run fail with message 113; the file is still written.
rm -f env.sh
big=$(head -c 70000 /dev/zero | tr '\0' x)
env -i PATH="$PATH" BIG="$big" TOLVA_ENV_FILE="$work/env.sh" "$TOLVA" 'D = 4;'
check "oversized host environment" "$?:$(cat env.sh)" "0:export D='4'"
exit $fail
