#!/usr/bin/env bash
# The man pages as a reader gets them:
#   man_test.sh MAN_DIR SOURCE_DIR VLDAEMON ZELMCTL
# each page built, rendered by man without a warning, its NAME line naming
# the page; every page of ours that a page refers to exists; and the
# options the pages describe are those the programs take.
set -euo pipefail
man_dir=$1 source=$2 vldaemon=$3 zelmctl=$4
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
export LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING=
pages=()
for scd in "$source"/docs/man/*.scd; do
  page=$(basename "$scd" .scd) # zelm_wait.3
  pages+=("$page")
  roff=$man_dir/$page
  [ -s "$roff" ] || fail "$page was not built"
  # groff's warnings (bad escapes, unknown macros, lines that do not fit)
  # go to standard error.
  text=$(man --warnings=all -l "$roff" 2>"$man_dir/$page.err" | col -b) || fail "man -l $page"
  [ ! -s "$man_dir/$page.err" ] || fail "$page: $(cat "$man_dir/$page.err")"
  name=${page%.*}
  # The paragraph after NAME is "name[, other names] - what it is".
  name_line=$(awk '/^NAME/ { on = 1; next } on && /^$/ { exit } on { printf "%s ", $0 }' <<<"$text")
  [[ $name_line =~ ^\ +$name(,\ .*)?\ -\ [a-z] ]] || fail "$page NAME line: '$name_line'"
done
# References to our own pages lead somewhere.
for page in "${pages[@]}"; do
  while IFS= read -r ref; do
    [[ " ${pages[*]} " == *" $ref "* ]] || fail "$page refers to $ref, which does not exist"
  done < <(grep -oE '\*(zelm[a-z_]*|VL[A-Za-z]*|vldaemon|zelmctl)\*\([0-9]\)' "$source/docs/man/$page.scd" |
    sed -E 's/\*(.*)\*\((.)\)/\1.\2/' | sort -u)
done
# Options: every one the program's help names is described, and every one
# described (a definition line "*--option*") is taken by the program.
check_options() {
  local program=$1 page=$2 help=$3
  local help_options page_options
  help_options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  page_options=$(grep -oE -- '^\*--[a-z][a-z-]*\*|^\*-[a-z]\*, \*--[a-z][a-z-]*\*|^\*[a-z]+\* \[\*--[a-z-]+\*' \
    "$source/docs/man/$page.scd" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  for o in $help_options; do
    grep -qE -- "\*$o\*" "$source/docs/man/$page.scd" || fail "$page does not describe $o"
  done
  for o in $page_options; do
    grep -qxF -- "$o" <<<"$help_options" || fail "$page describes $o, which $program does not take"
  done
}
check_options vldaemon vldaemon.8 "$("$vldaemon" --help)"
zelmctl_help=$("$zelmctl" --help)
for command in ps invoke send cmd status kill wait monitor; do
  zelmctl_help+=$'\n'$("$zelmctl" "$command" --help)
  grep -qE "^\*$command\*" "$source/docs/man/zelmctl.1.scd" || fail "zelmctl.1 does not describe $command"
done
check_options zelmctl zelmctl.1 "$zelmctl_help"
echo "ok: ${#pages[@]} pages"
