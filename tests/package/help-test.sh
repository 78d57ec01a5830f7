#!/usr/bin/env bash
# The command's --help against upcheck(1): each option with the metavariable
# its manual page heading shows (DIR, FILE, URL, MS, N, SECONDS), on a line of
# its own, within 79 columns, with none of the option parser's own notes
# (INT, TEXT, "Excludes:", "Needs:"); the exit statuses and the environment
# variables of the manual page; the pointer to upcheck(1). And a bad number
# is refused with words that say so.
#   help-test.sh PAGE COMMAND
set -euo pipefail
page=$1
command=$2
status=0
fail() { echo "$*"; status=1; }

help=$("$command" --help)
rendered=$(groff -k -man -Tutf8 -P-cbou -rLL=200n "$page" 2>/dev/null | sed 's/\xe2\x88\x92/-/g; s/\xe2\x80\x90/-/g')
# The lines indented once in one section of the page: its headings (without
# the words that follow a short heading on its line).
headings() { awk -v want="$1" '/^[A-Z]/ { section = $0; next } section == want && /^       [^ ]/' <<<"$rendered" | sed -E 's/^ +//; s/ {2,}.*//'; }

# Options: "  --name META" in --help, ".BI --name META" heading in the page.
while read -r name meta; do
  [ -n "$name" ] || continue
  # The word after the name, when it is a metavariable (a short heading
  # may have its first words on its line).
  want=$(headings OPTIONS | { grep -E "^(-h, )?$name( |$)" || true; } | head -n1 | sed -E "s/^(-h, )?$name ?//" |
    awk '{ print $1 }' | { grep -E '^([A-Z]+|[a-z]+(\|[a-z]+)+)$' || true; })
  if [ "$meta" != "$want" ]; then fail "--help shows '$name ${meta}', the manual page '$name ${want}'"; fi
done < <(sed -nE 's/^  (-h,)?(--[a-z][a-z0-9-]*)( ([^ ]+))?( .*)?$/\2 \4/p' <<<"$help")

# Lines within 79 columns; an option's words never on its name's line when
# they do not fit (no "--noproxy Excludes: --proxy Go direct").
if long=$(awk 'length > 79' <<<"$help") && [ -n "$long" ]; then fail "lines of --help wider than 79 columns:"$'\n'"$long"; fi
if grep -nE 'Excludes:|Needs:|\b(INT|TEXT|FLOAT|UINT)\b|\[[0-9]+ - [0-9]+\]' <<<"$help"; then
  fail "--help shows the option parser's own notes"
fi
bad=$(grep -E '^  --' <<<"$help" | grep -vE '^  (--[a-z-]+( [^ ]+)?)( {2,}[^ ].*)?$' || true)
[ -z "$bad" ] || fail "option lines that run name and words together:"$'\n'"$bad"

# Exit statuses and environment variables: the manual page's headings.
help_statuses=$(sed -n '/^Exit status:/,/^$/p' <<<"$help" | sed -nE 's/^  ([0-9]+) .*/\1/p' | sort)
page_statuses=$(headings "EXIT STATUS" | sort)
[ "$help_statuses" = "$page_statuses" ] || fail "exit statuses: --help $(echo $help_statuses), the manual page $(echo $page_statuses)"
help_variables=$(sed -n '/^Environment:/,/^$/p' <<<"$help" | sed -nE 's/^  ([A-Za-z_][A-Za-z_, ]*[A-Za-z_])( {2,}.*)?$/\1/p' | sort)
page_variables=$(headings ENVIRONMENT | sort)
[ "$help_variables" = "$page_variables" ] || fail "environment: --help [$(echo $help_variables)], the manual page [$(echo $page_variables)]"
grep -q 'upcheck(1)' <<<"$help" || fail "--help does not point to upcheck(1)"

# A bad number: exit status 2 before any test, words that say what is wrong.
check_refusal() {
  local want=$1; shift
  local err rc=0
  err=$("$command" "$@" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 2 ] || fail "upcheck $*: exit status $rc, not 2"
  grep -qF -- "$want" <<<"$err" || fail "upcheck $*: '$err' does not say '$want'"
}
check_refusal '--timeout: "abc" is not a number of milliseconds' --timeout abc --server http://127.0.0.1:9/
check_refusal '--timeout: "0x10" is not a decimal number of milliseconds' --timeout 0x10 --server http://127.0.0.1:9/
check_refusal '--repeat: "2x" is not a number of runs' --repeat 2x --server http://127.0.0.1:9/
check_refusal '--interval: "inf" is not a number of seconds' --repeat 2 --interval inf --server http://127.0.0.1:9/

[ "$status" -eq 0 ] && echo "--help: $(grep -cE '^  --' <<<"$help") options with the manual page's metavariables, $(echo $help_statuses | wc -w) exit statuses, $(echo "$help_variables" | wc -l) environment entries"
exit "$status"
