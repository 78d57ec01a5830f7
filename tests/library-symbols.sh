#!/usr/bin/env bash
# library-symbols.sh NM LIBRARY CORE ARCHIVE...
# The shared library carries none of the code of the given static archives
# (the command's own rooms): no function of upcheck's own that they define
# and the library's core archive CORE does not (an inline function or a
# template that both use is the core's) is defined in the library. LIBRARY
# is the shared object, or the Windows DLL's .debug file, which keeps the
# symbol table the shipped DLL is stripped of.
set -euo pipefail
nm=$1
library=$2
core=$3
shift 3

archive_symbols=$(mktemp)
library_symbols=$(mktemp)
trap 'rm -f "$archive_symbols" "$library_symbols"' EXIT

core_symbols=$(mktemp)
trap 'rm -f "$archive_symbols" "$library_symbols" "$core_symbols"' EXIT
"$nm" --defined-only "$core" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$core_symbols"
# Functions in namespace upcheck (_ZN7upcheck..., _ZNK7upcheck..., _ZN7upcheck... with
# the extra underscore of 32-bit Windows).
for archive in "$@"; do
  "$nm" --defined-only "$archive" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_?_ZNK?7upcheck/ { print $3 }'
done | sort -u | comm -23 - "$core_symbols" >"$archive_symbols"
count=$(wc -l <"$archive_symbols")
if [ "$count" -lt 10 ]; then
  echo "library-symbols: only $count functions found in $*; the archive is not what this check expects" >&2
  exit 2
fi
"$nm" --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u >"$library_symbols"
both=$(comm -12 "$archive_symbols" "$library_symbols")
if [ -n "$both" ]; then
  echo "library-symbols: $library defines functions of $*:" >&2
  printf '%s\n' "$both" | head -40 >&2
  exit 1
fi
echo "library-symbols: none of the $count functions of $(basename -a "$@" | tr '\n' ' ')is in $(basename "$library")"
