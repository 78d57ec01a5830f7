#!/usr/bin/env bash
# The bash completion of upcheck: it offers every option of the command's
# --help, and completes files after --output and --user-config, folders
# after --app-dir (names with spaces as one completion each), the formats
# after --format (also as --format=...), the rest of a URL's scheme after
# its ":" (which bash splits off).
#   completion-test.sh COMPLETION COMMAND
set -uo pipefail
completion=$1
command=$2
. "$(dirname "$0")/options.sh"
status=0

# shellcheck source=/dev/null
. "$completion"
if [ "$(complete -p upcheck 2>/dev/null)" != "complete -F _upcheck upcheck" ]; then
  echo "the file does not register _upcheck for upcheck"; exit 1
fi

# The completions of the last word of "upcheck WORDS...", sorted, one a line.
completions() {
  COMP_WORDS=(upcheck "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _upcheck
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

expect() {
  local name=$1 want=$2; shift 2
  local got
  got=$(completions "$@")
  if [ "$got" != "$want" ]; then
    # One completion a line, shown joined by " | " (a name may hold spaces).
    printf '%s: upcheck %s\n  got:  %s\n  want: %s\n' "$name" "$*" "$(paste -sd '|' <<<"$got" | sed 's/|/ | /g')" \
      "$(paste -sd '|' <<<"$want" | sed 's/|/ | /g')"
    status=1
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/folder-a" "$work/folder-b"
touch "$work/file-a.ini" "$work/file-b.prom" "$work/my file.ini"
mkdir "$work/my folder"

all=$(help_options "$command")
expect "every option of --help" "$all" ""
expect "the long options" "$(grep -- '^--' <<<"$all")" --
expect "options by prefix" "$(printf '%s\n' --quiet)" --app-dir x --q
expect "files after --output" "$(printf '%s\n' "$work/file-a.ini" "$work/file-b.prom" "$work/folder-a" "$work/folder-b" \
  "$work/my file.ini" "$work/my folder")" --output "$work/"
expect "files after --user-config" "$work/file-a.ini" --user-config "$work/file-a"
expect "folders only after --app-dir" "$(printf '%s\n' "$work/folder-a" "$work/folder-b" "$work/my folder")" --app-dir "$work/"
expect "no file after --app-dir" "" --app-dir "$work/file"
expect "formats after --format" "$(printf '%s\n' json openmetrics text)" --format ""
expect "a format by prefix" "json" --json --format j
expect "--format=VALUE" "openmetrics" --format = o
expect "--app-dir=VALUE" "$work/folder-a" --app-dir = "$work/folder-a"
expect "nothing after --timeout" "" --timeout ""
expect "the proxy schemes" "$(printf '%s\n' socks4:// socks5:// socks5h://)" --proxy s
# A name with a space is one completion (bash quotes it with -o filenames).
expect "a file name with a space" "$work/my file.ini" --user-config "$work/my fi"
expect "a folder name with a space" "$work/my folder" --app-dir "$work/my"
expect "--output=NAME with a space" "$work/my file.ini" --output = "$work/my file"
# Bash splits "socks5:" into "socks5" ":", and replaces only what follows the
# last ":": the completion is the rest of the scheme.
expect "a scheme after its colon" "//" --proxy socks5 :
expect "a scheme after its colon, =" "//" --proxy = socks4 :
expect "after the scheme's slashes" "" --proxy socks5 : //h
expect "the server's scheme after its colon" "//" --server http :
expect "options after a proxy URL" "--quiet" --proxy socks5 : //127.0.0.1 : 1080 --q

[ "$status" -eq 0 ] && echo "completion: $(echo "$all" | wc -l) options; files, folders and formats complete"
exit "$status"
