#!/bin/sh
# Every path of the source tree that a page names in backquotes exists, so
# that the pages a newcomer finds the way by (docs/architecture.md, the
# tools' pages) do not send them to a file that has moved. A path with a
# placeholder in capitals (tools/zel-NAME.cpp) stands for a file to be
# made, and a pattern (tests/*.sh) for several; both are left out.
#   docs_paths_test.sh SOURCE_DIR PAGE...
set -euf
src=$1
shift
missing=0
checked=0
for page in "$@"; do
    [ -r "$src/$page" ] || { echo "cannot read $src/$page" >&2; exit 1; }
    for path in $(grep -o '`[^` ]*`' "$src/$page" | tr -d '`' | sed 's/[,.;:]$//' |
                  grep -E '^(abi|ansible|bench|cmake|companion|docs|examples|fuzz|include|packaging|scripts|server|src|tests|tools)/' |
                  grep -vE '[A-Z]{3,}|[*?]' | sort -u); do
        checked=$((checked + 1))
        if [ ! -e "$src/$path" ]; then
            echo "$page names $path, which does not exist" >&2
            missing=$((missing + 1))
        fi
    done
done
[ "$checked" -gt 0 ] || { echo "no path found in $*" >&2; exit 1; }
[ "$missing" -eq 0 ] || exit 1
echo "$checked paths checked"
