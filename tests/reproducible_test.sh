#!/bin/bash
# Builds the Debian packages twice with scripts/package, in two build folders
# whose names differ in length, from the same sources and SOURCE_DATE_EPOCH,
# and checks that the two runs give the same bytes. On a difference, shows
# which files inside differ and how (their ELF notes, dynamic section and
# string table, or a text diff).
#
#   reproducible_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
for cmd in dpkg-deb cmp readelf; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh" >&2; exit 1; }
done
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
rm -rf "$work"
mkdir -p "$work"
# The two build folders: a short name and a longer one.
a=$work/b
b=$work/build-with-a-much-longer-name
for dir in "$a" "$b"; do
    start=$(date +%s)
    "$src/scripts/package" "$dir" "$dir.out" >"$dir.log" 2>&1 ||
        { tail -n 40 "$dir.log" >&2; echo "scripts/package $dir failed" >&2; exit 1; }
    echo "built in $dir in $(($(date +%s) - start)) s"
done

failures=0
debs=$(cd "$a.out" && ls ./*.deb)
[ "$(echo "$debs" | wc -l)" = 3 ] || { echo "expected three packages in $a.out: $debs" >&2; exit 1; }
check_eq() { [ "$2" = "$3" ] || { echo "FAIL: $1: [$2] and [$3]" >&2; failures=$((failures + 1)); }; }
check_eq "the packages of the two runs" "$debs" "$(cd "$b.out" && ls ./*.deb)"
for deb in $debs; do
    cmp -s "$a.out/$deb" "$b.out/$deb" && continue
    failures=$((failures + 1))
    echo "FAIL: $deb differs between $a and $b" >&2
    for side in "$a" "$b"; do
        rm -rf "$side.x" && mkdir -p "$side.x/control"
        dpkg-deb -x "$side.out/$deb" "$side.x"
        dpkg-deb -e "$side.out/$deb" "$side.x/control/DEBIAN"
    done
    (cd "$a.x" && find . -type f | sort) | while read -r f; do
        cmp -s "$a.x/$f" "$b.x/$f" && continue
        echo "  $f differs" >&2
        if readelf -h "$a.x/$f" >/dev/null 2>&1; then
            for what in -n -d "-p .dynstr"; do
                # shellcheck disable=SC2086
                diff <(readelf $what "$a.x/$f" 2>&1) <(readelf $what "$b.x/$f" 2>&1) | head -n 10 >&2 || true
            done
        else
            diff <(zcat -f "$a.x/$f") <(zcat -f "$b.x/$f") | head -n 10 >&2 || true
        fi
    done
done
if [ "$failures" -gt 0 ]; then
    echo "reproducible test: $failures failures" >&2
    exit 1
fi
echo "reproducible test: the three packages are the same bytes from both build folders"
