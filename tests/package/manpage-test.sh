#!/usr/bin/env bash
# upcheck(1): formats without any warning, as man(1) and lintian format it,
# and its OPTIONS section has a heading for every option of the command's
# --help and for no other.
#   manpage-test.sh PAGE COMMAND
set -euo pipefail
page=$1
command=$2
. "$(dirname "$0")/options.sh"
status=0

# groff: -k runs preconv (the page quotes the command's Chinese messages),
# -ww turns every warning on; standard error must stay empty.
if ! err=$(groff -k -man -Tutf8 -ww -z "$page" 2>&1) || [ -n "$err" ]; then
  echo "groff -k -man -Tutf8 -ww -z $page:"; echo "$err"; status=1
fi
# man -l as lintian runs it, warnings on.
if command -v man >/dev/null; then
  if ! err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || [ -n "$err" ]; then
    echo "man --warnings -l $page:"; echo "$err"; status=1
  fi
fi

# The page's title line names the command's version.
version=$("$command" --version)
if ! grep -qE "^\.TH UPCHECK 1 \"[0-9-]+\" \"$version\"" "$page"; then
  echo "the title line of $page does not name $version: $(grep '^\.TH' "$page")"; status=1
fi

# The headings of OPTIONS, as the page shows them: the lines of that section
# indented once (a heading) that begin with an option.
page_options=$(groff -k -man -Tutf8 -P-cbou -rLL=200n "$page" 2>/dev/null |
  sed 's/\xe2\x88\x92/-/g; s/\xe2\x80\x90/-/g' |
  awk '/^[A-Z]/ { section = $0; next } section == "OPTIONS" && /^       -/' |
  sed -E 's/^ +//' | { grep -oE '^-[^ ,]+(, -[^ ,]+)*' || true; } | tr -d ' ' | tr ',' '\n' | sort -u)
command_options=$(help_options "$command")
if [ -z "$command_options" ]; then
  echo "no options in $command --help"; exit 1
fi
missing=$(comm -23 <(echo "$command_options") <(echo "$page_options"))
extra=$(comm -13 <(echo "$command_options") <(echo "$page_options"))
if [ -n "$missing" ]; then echo "options of --help without a heading in the manual page:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "headings in the manual page that --help does not list:"; echo "$extra"; status=1; fi
[ "$status" -eq 0 ] && echo "upcheck(1): no warning; the $(echo "$command_options" | wc -l) options of --help: $(echo $command_options)"
exit "$status"
