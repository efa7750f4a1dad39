#!/bin/bash
# Checks the manual pages of a build tree as man, whatis and apropos read
# them:
#   - groff has no warning for them (man -l --warnings=all);
#   - lexgrog parses NAME as the program and one whole summary: all of the
#     NAME section, telling what the program acts on, no placeholder;
#   - the sections, in order: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT
#     STATUS, FILES, EXAMPLES, SEE ALSO, none of them empty;
#   - every SYNOPSIS line begins with the program's name, and DESCRIPTION
#     begins with the help's own paragraph (no usage line spilt into it);
#   - OPTIONS lists exactly the options of --help, and the options kept for
#     tests are in neither;
#   - EXIT STATUS lists exactly the codes of that program;
#   - FILES names only instance files the sources know;
#   - SEE ALSO names every other tool and the systemd unit;
#   - the footer carries the project's version;
#   - each tool describes its own -v;
#   - OPTIONS names each option's argument as SYNOPSIS does, never "arg";
#   - after mandb, apropos qozel finds every tool's page, whatis each one.
#
#   man_pages_test.sh SOURCE_DIR BUILD_DIR VERSION PROGRAM...
set -uo pipefail
src=$1 build=$2 version=$3
shift 3
programs=("$@")

# Where the build puts each program: the tools in bin, the stand-in server
# in its private folder.
program_path() {
    case $1 in
        zel_master_app) echo "$build/lib/qozel-instance/$1" ;;
        *) echo "$build/bin/$1" ;;
    esac
}

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for cmd in man lexgrog col; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh" >&2; exit 1; }
done

# The exit codes each program can end with (docs/tools.md, tools/exit_codes.hpp).
declare -A codes=(
    [zel-create]="0 1 2" [zel-info]="0 1 2 7" [zel-start]="0 1 2" [zel-stop]="0 1 2" [zel-restart]="0 1 2"
    [zel-ctl]="0 1 2 3 5" [zel-which]="0 1 2 3 6" [zel-status]="0 1 3 4" [zel_master_app]="0 1 2"
)
# Options accepted for tests only: never in --help or on a page.
hidden_options="--test-fault --fault"
sections=$'NAME\nSYNOPSIS\nDESCRIPTION\nOPTIONS\nEXIT STATUS\nFILES\nEXAMPLES\nSEE ALSO'

# The body of section $2 of the rendered page $1: the lines after its
# heading up to the next heading, without the indent.
section() {
    awk -v want="$2" '/^[A-Z]/ { on = ($0 == want); next } on { sub(/^       /, ""); print }' <<<"$1"
}

declare -A verbose_texts=()
for p in "${programs[@]}"; do
    page=$build/man/man1/$p.1.gz
    if [ ! -f "$page" ]; then fail "$p: no page $page"; continue; fi
    help=$("$(program_path "$p")" --help) || { fail "$p --help failed"; continue; }

    warnings=$(MANWIDTH=80 man -l --warnings=all "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$p: groff warns: $warnings"

    # Wide, so that no line of SYNOPSIS or EXIT STATUS wraps; neither
    # justified nor hyphenated, so that the words are as written.
    text=$(MANWIDTH=250 man --nj --nh -l "$page" 2>/dev/null | col -bx)

    headings=$(grep -E '^[A-Z][A-Z ]*$' <<<"$text")
    [ "$headings" = "$sections" ] || fail "$p: sections [${headings//$'\n'/, }], expected [${sections//$'\n'/, }]"
    while IFS= read -r s; do
        [ -n "$(section "$text" "$s" | tr -d '[:space:]')" ] || fail "$p: section $s is empty"
    done <<<"$sections"

    # NAME: what whatis and apropos show.
    whatis=$(lexgrog "$page")
    name_line=$(section "$text" NAME | tr -s ' \n' '  ' | sed 's/^ *//; s/ *$//')
    if [[ $whatis =~ ^[^:]+:\ \"(.*)\"$ ]]; then
        entry=${BASH_REMATCH[1]}
        [ "$(wc -l <<<"$whatis")" = 1 ] || fail "$p: lexgrog reads more than one entry: $whatis"
        [[ $entry == "$p - "* ]] || fail "$p: lexgrog names another program: $entry"
        [ "$entry" = "$name_line" ] || fail "$p: lexgrog reads [$entry], the NAME section is [$name_line]"
        summary=${entry#"$p - "}
        [[ $summary =~ (instance|server) ]] || fail "$p: the summary does not tell what it acts on: $summary"
        [[ $summary =~ (ROOT|[.,;:]$) ]] && fail "$p: the summary is no one-line summary: $summary"
    else
        fail "$p: lexgrog cannot parse NAME: $whatis"
    fi

    # SYNOPSIS and the start of DESCRIPTION.
    while IFS= read -r line; do
        [ -z "$line" ] && continue
        [[ $line == "$p "* ]] || fail "$p: a SYNOPSIS line does not begin with $p: [$line]"
        [[ $line == *"|" ]] && fail "$p: a SYNOPSIS line ends in '|': [$line]"
    done < <(section "$text" SYNOPSIS)
    first_help_line=$(awk 'started && !/^[ \t]/ { print; exit } /^Usage: / { started = 1 }' <<<"$help")
    first_description_line=$(section "$text" DESCRIPTION | grep -m1 -v '^ *$')
    first_words=$(cut -d' ' -f1-6 <<<"$first_help_line")
    [[ $first_description_line == "$first_words"* ]] ||
        fail "$p: DESCRIPTION begins [$first_description_line], not with the help's paragraph [$first_help_line]"

    # OPTIONS: those of --help, no more, no fewer.
    help_options=$(grep -oE -- '^  (-[a-zA-Z] \[ )?--[a-z][a-z0-9-]+' <<<"$help" | grep -oE -- '--[a-z][a-z0-9-]+' | sort)
    page_options=$(section "$text" OPTIONS | grep -oE -- '^(-[a-zA-Z](, | \[ ))?--[a-z][a-z0-9-]+' | grep -oE -- '--[a-z][a-z0-9-]+' | sort)
    [ -n "$help_options" ] || fail "$p: --help lists no option"
    [ "$help_options" = "$page_options" ] ||
        fail "$p: OPTIONS lists [${page_options//$'\n'/ }], --help [${help_options//$'\n'/ }]"
    # An option's argument is named as the synopsis names it (FILE,
    # SECONDS, HOST:PORT, [N]), never with the option library's "arg".
    options_text=$(section "$text" OPTIONS)
    grep -qE -- '--[a-z][a-z0-9-]+ \[?=?arg\b' <<<"$options_text" &&
        fail "$p: OPTIONS names an argument \"arg\": $(grep -E -- '--[a-z][a-z0-9-]+ \[?=?arg\b' <<<"$options_text")"
    while read -r option argument; do
        grep -qE -- "^(-[a-zA-Z](, | \[ ))?$option( \])? ${argument//[/\\[}( |$)" <<<"$options_text" ||
            fail "$p: OPTIONS does not show $option $argument as the synopsis does"
    done < <(section "$text" SYNOPSIS | grep -oE -- '--[a-z][a-z0-9-]+ (\[N\]|[A-Z][A-Z:]*)' | sort -u)
    for option in $hidden_options; do
        grep -qwF -- "$option" <<<"$help" && fail "$p: --help lists the test option $option"
        grep -qwF -- "$option" <<<"$text" && fail "$p: the page names the test option $option"
    done

    # EXIT STATUS: the program's codes, each with its meaning.
    exit_status=$(section "$text" "EXIT STATUS")
    listed=$(grep -oE '^[0-9]+ {2,}[^ ]' <<<"$exit_status" | grep -oE '^[0-9]+' | tr '\n' ' ' | sed 's/ $//')
    [ "$listed" = "${codes[$p]:-?}" ] || fail "$p: EXIT STATUS lists codes [$listed], expected [${codes[$p]:-unknown program}]"

    # FILES: every instance file named is one the sources use.
    files=$(section "$text" FILES)
    grep -qF ".zel_version" <<<"$files" || fail "$p: FILES does not name .zel_version"
    for f in $(grep -oE '\.zel_[a-z_]+(\.1)?' <<<"$files" | sort -u); do
        grep -rqF -- "\"$f\"" "$src/src" "$src/tools" "$src/server" "$src/companion" ||
            fail "$p: FILES names $f, which no source uses"
    done

    # SEE ALSO: the other tools and the unit; not the stand-in server, which
    # is no command on PATH and whose page is not installed.
    see_also=$(section "$text" "SEE ALSO")
    grep -qF "zel_master_app(1)" <<<"$see_also" && fail "$p: SEE ALSO names the stand-in server"
    for other in "${programs[@]}"; do
        [ "$other" = "$p" ] || [ "$other" = zel_master_app ] && continue
        grep -qF "$other(1)" <<<"$see_also" || fail "$p: SEE ALSO does not name $other(1)"
    done
    grep -qF "$p(1)" <<<"$see_also" && fail "$p: SEE ALSO names the page itself"
    grep -qF "qozel@.service" <<<"$see_also" || fail "$p: SEE ALSO does not name qozel@.service"

    # The footer: the source with the project's version.
    footer=$(grep -v '^ *$' <<<"$text" | tail -n 1)
    [[ $footer =~ ^qozel\ ${version//./\\.}\  ]] || fail "$p: the footer is [$footer], not for version $version"

    if grep -qE -- '^  -v \[ --verbose \]' <<<"$help"; then
        verbose_texts[$p]=$(awk '/^  -v \[ --verbose \]/ { on = 1; print; next } on && /^  -/ { exit } on { print }' <<<"$help")
    fi
done

# A text for -v that is the same in two tools tells neither what -v adds.
declare -A seen=()
for p in "${!verbose_texts[@]}"; do
    t=${verbose_texts[$p]#*]}
    if [ -n "${seen[$t]:-}" ]; then fail "-v is described alike in $p and ${seen[$t]}"; fi
    seen[$t]=$p
done
[ "${#verbose_texts[@]}" -gt 0 ] || fail "no tool describes -v"

# The test options stay usable: each is still accepted.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# whatis and apropos find the installed pages once mandb has indexed them:
# the tools' pages (the stand-in's is not installed) in a manual tree of
# their own, each found by its name and all by "qozel".
mkdir -p "$root/man/man1"
for p in "${programs[@]}"; do
    [ "$p" = zel_master_app ] || cp "$build/man/man1/$p.1.gz" "$root/man/man1/"
done
if command -v mandb >/dev/null && command -v apropos >/dev/null; then
    mandb -q "$root/man" >"$root/mandb.log" 2>&1 || fail "mandb: $(cat "$root/mandb.log")"
    found=$(apropos -M "$root/man" qozel 2>&1 | awk '{print $1}' | sort)
    expected=$(for p in "${programs[@]}"; do [ "$p" = zel_master_app ] || echo "$p"; done | sort)
    [ "$found" = "$expected" ] || fail "apropos qozel finds [${found//$'\n'/ }], expected [${expected//$'\n'/ }]"
    for p in "${programs[@]}"; do
        [ "$p" = zel_master_app ] && continue
        [[ $(whatis -M "$root/man" "$p" 2>&1) == "$p (1)"*" - "* ]] ||
            fail "whatis $p: $(whatis -M "$root/man" "$p" 2>&1)"
    done
else
    fail "mandb or apropos is missing: run scripts/deps.sh (Debian package man-db)"
fi
"$build/bin/zel-create" -q "$root/a" || fail "zel-create failed"
out=$("$build/bin/zel-start" "$root/a" --test-fault no-such-fault --timeout 5 2>&1)
rc=$?
# The stand-in refuses the unknown fault as a usage error (its log says
# so); the start fails without leaving the server running.
[ "$rc" = 1 ] || fail "zel-start --test-fault no-such-fault: exit $rc, expected 1: $out"
grep -qF 'unknown fault "no-such-fault"' <<<"$out" || fail "zel-start --test-fault did not reach the stand-in: $out"
out=$("$(program_path zel_master_app)" "$root/a" --fault no-such-fault 2>&1)
rc=$?
[ "$rc" = 2 ] && grep -qF 'unknown fault "no-such-fault"' <<<"$out" ||
    fail "zel_master_app --fault no-such-fault: exit $rc: $out"

if [ "$failures" -gt 0 ]; then
    echo "manual pages: $failures failures" >&2
    exit 1
fi
echo "manual pages: all checks passed (${#programs[@]} pages)"
