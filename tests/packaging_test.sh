#!/bin/bash
# Builds the Debian packages with scripts/package and checks them as a user
# of the system would meet them:
#   - control fields, dependencies from the binaries, shlibs, maintainer
#     scripts, file lists (only the tools in /usr/bin, the stand-in server in
#     /usr/lib/qozel-instance), one version everywhere;
#   - lintian --pedantic -I: every tag listed in docs/packaging.md;
#   - apt resolves their installation (simulated, nothing is installed);
#   - unpacked into a scratch folder (dpkg-deb -x): no run paths, every
#     program's --version, the whole life of an instance with the unpacked
#     tools and stand-in server, a consumer built against the unpacked
#     development package through CMake and through pkg-config;
#   - the manual pages render without warnings and carry every option;
#   - the systemd units (qozel@.service, the metrics service and timer)
#     pass systemd-analyze verify, and a drop-in names the service user;
#   - the bash completion parses and completes zel-ctl ROOT <TAB>, folders
#     with blanks, and every root of zel-status.
#
#   packaging_test.sh SOURCE_DIR WORK_DIR VERSION TOOL... -- PROGRAM...
# TOOL: the administration tools, installed in /usr/bin; PROGRAM: every
# program built (the tools and the stand-in server, which is installed in
# /usr/lib/qozel-instance).
set -euo pipefail
src=$1 work=$2 version=$3
shift 3
tools=()
while [ "$1" != "--" ]; do tools+=("$1"); shift; done
shift
programs=("$@")
# The programs that are not tools: in the private folder.
private=()
for p in "${programs[@]}"; do
    [[ " ${tools[*]} " == *" $p "* ]] || private+=("$p")
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_eq() { # what expected actual
    if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}

for cmd in dpkg-deb dpkg-shlibdeps lintian help2man man systemd-analyze pkg-config readelf; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd: run scripts/deps.sh" >&2; exit 1; }
done
[ -f /usr/share/bash-completion/bash_completion ] || { echo "missing bash-completion: run scripts/deps.sh" >&2; exit 1; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
runtime=libqozel-instance1 dev=libqozel-instance-dev toolspkg=qozel-instance-tools

# The package tree stays between runs (a rebuild is incremental); the
# packages and everything unpacked are made afresh.
packages=$work/packages
scratch=$work/scratch
rm -rf "$packages" "$scratch"
mkdir -p "$scratch/root"
start=$(date +%s)
"$src/scripts/package" "$work/build" "$packages" >"$work/package.log" 2>&1 ||
    { tail -n 40 "$work/package.log" >&2; echo "scripts/package failed" >&2; exit 1; }
echo "packages built in $(($(date +%s) - start)) s"
deb() { echo "$packages/${1}_${version}_${arch}.deb"; }
for p in $runtime $dev $toolspkg; do
    [ -f "$(deb $p)" ] || { echo "missing package $(deb $p)" >&2; ls "$packages" >&2; exit 1; }
done
[ "$(ls "$packages"/*.deb | wc -l)" = 3 ] || fail "packages other than the three: $(ls "$packages")"
# The Ansible collection beside them, at the project's version (its first
# three parts: a collection's version is X.Y.Z).
collection=$packages/qozel-instance-${version%.*}.tar.gz
if [ -f "$collection" ]; then
    # grep reads all of its input (no -q): an early exit would end tar with
    # SIGPIPE, which pipefail reports as a failure.
    tar -tzf "$collection" | grep -x 'plugins/modules/instance.py' >/dev/null ||
        fail "$collection holds no plugins/modules/instance.py"
    tar -xzOf "$collection" MANIFEST.json | grep "\"version\": \"${version%.*}\"" >/dev/null ||
        fail "$collection: MANIFEST.json is not at version ${version%.*}"
else
    fail "missing the collection $collection: $(ls "$packages")"
fi

# --- control fields -------------------------------------------------------
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in $runtime $dev $toolspkg; do
    check_eq "$p Package" "$p" "$(field $p Package)"
    check_eq "$p Version" "$version" "$(field $p Version)"
    check_eq "$p Architecture" "$arch" "$(field $p Architecture)"
    check_eq "$p Source" "qozel-instance" "$(field $p Source)"
    check_eq "$p Priority" "optional" "$(field $p Priority)"
    [[ $(field $p Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$p Maintainer: $(field $p Maintainer)"
    synopsis=$(field $p Description | head -n 1)
    [ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "$p synopsis: [$synopsis]"
    [ "$(field $p Description | wc -l)" -gt 2 ] || fail "$p has no long description"
done
check_eq "$runtime Section" libs "$(field $runtime Section)"
# The library package installs beside its builds for other architectures.
check_eq "$runtime Multi-Arch" same "$(field $runtime Multi-Arch)"
check_eq "$dev Section" libdevel "$(field $dev Section)"
check_eq "$toolspkg Section" admin "$(field $toolspkg Section)"
# Dependencies from dpkg-shlibdeps: the C and C++ runtimes, Boost and
# Xerces-C, with versions; the others on the library package at this version.
depends=$(field $runtime Depends)
for d in "libc6 (>=" "libstdc++6 (>=" "libboost-serialization1.74.0" "libxerces-c3.2"; do
    [[ $depends == *"$d"* ]] || fail "$runtime Depends lacks $d: $depends"
done
for p in $dev $toolspkg; do
    [[ $(field $p Depends) == *"$runtime (= $version)"* ]] || fail "$p Depends: $(field $p Depends)"
done
[[ $(field $toolspkg Depends) == *"libc6 (>="* ]] || fail "$toolspkg Depends lacks libc6"
# The development package: the Boost whose headers the public headers
# include, by its versioned name, and nothing for Xerces-C (no public header
# or link line of a consumer names it).
check_eq "$dev Depends" "$runtime (= $version), libboost1.74-dev" "$(field $dev Depends)"
# Maintainer scripts: the library package has dpkg's ldconfig trigger and
# no script; the tools' postinst and postrm have the service manager reload
# its units where it runs.
dpkg-deb -e "$(deb $runtime)" "$scratch/control"
check_eq "$runtime control files" $'control\nmd5sums\nshlibs\nsymbols\ntriggers' "$(ls "$scratch/control")"
check_eq "triggers" "activate-noawait ldconfig" "$(cat "$scratch/control/triggers")"
expected=""
for lib in qozel_instance qozel_config qozel_util qozel_i18n; do
    expected+="lib$lib 1 $runtime (>= $version)"$'\n'
done
check_eq "shlibs" "$(sort <<<"${expected%$'\n'}")" "$(sort "$scratch/control/shlibs")"
# The symbols file: each library, its development package, and the
# library's interface among its symbols, each at this version.
check_eq "symbols headers" \
    "$(for lib in qozel_config qozel_i18n qozel_instance qozel_util; do
           echo "lib$lib.so.1 $runtime #MINVER#"; echo "* Build-Depends-Package: $dev"; done)" \
    "$(grep -v '^ ' "$scratch/control/symbols")"
for symbol in libqozel_instance_build_date _ZN3tav8instance7versionEv; do
    grep -qxF " $symbol@Base $version" "$scratch/control/symbols" || fail "symbols lacks $symbol at $version"
done
dpkg-deb -e "$(deb $toolspkg)" "$scratch/tools-control"
check_eq "$toolspkg control files" $'control\nmd5sums\npostinst\npostrm\nprerm' "$(ls "$scratch/tools-control")"
# The scripts run with a systemctl and a deb-systemd-invoke that record their
# arguments: on install and upgrade (postinst configure) and removal (postrm
# remove) systemctl is asked to reload where the service manager runs
# (/run/systemd/system), never otherwise; nothing else is asked of them. The
# scripts that remove files (prerm remove, postrm purge) run within an empty
# root of their own (DPKG_ROOT), so that nothing of this machine is touched;
# there they ask no service manager. (Their stop under a real service
# manager is tested by tests/systemd_unit_test.sh.)
mkdir -p "$scratch/fakebin" "$scratch/emptyroot"
for fake in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$fake" "$scratch/systemctl.log" >"$scratch/fakebin/$fake"
    chmod +x "$scratch/fakebin/$fake"
done
[ -d /run/systemd/system ] && reload="systemctl --system daemon-reload" || reload=""
for run in "postinst configure" "postinst configure 1.0.0.0" "prerm remove" "prerm upgrade 1.2.0.0" \
           "prerm deconfigure" "postrm remove" "postrm purge" "postrm upgrade 1.2.0.0"; do
    rm -f "$scratch/systemctl.log"
    script=${run%% *} args=${run#* }
    case $run in "prerm remove"|"postrm purge") dpkg_root=$scratch/emptyroot ;; *) dpkg_root="" ;; esac
    # shellcheck disable=SC2086
    PATH=$scratch/fakebin:$PATH DPKG_ROOT=$dpkg_root sh -e "$scratch/tools-control/$script" $args ||
        fail "$script $args failed"
    case $run in "postinst configure"*|"postrm remove") want=$reload ;; *) want="" ;; esac
    check_eq "$script $args asks systemctl" "$want" "$(cat "$scratch/systemctl.log" 2>/dev/null)"
done
check_eq "what prerm remove and postrm purge leave in an empty root" "" "$(ls -A "$scratch/emptyroot")"

# The tools package's whole life with the real dpkg, in a root the test
# makes: install, enable an instance and the metrics timer (systemctl
# --root, as offline), what the refresh writes, remove, purge. dpkg runs the
# maintainer scripts without chroot and with DPKG_ROOT naming the root, as
# for any installation into another root, so no service manager of this
# machine is asked. What stays is the administrator's and no more.
life=$scratch/life
mkdir -p "$life/var/lib/dpkg/info" "$life/var/lib/dpkg/updates" "$life/var/lib/dpkg/triggers" "$life/var/log"
: >"$life/var/lib/dpkg/status"
in_life() { dpkg --root="$life" --log="$scratch/life-dpkg.log" --force-script-chrootless --force-depends "$@" \
                >>"$scratch/life.log" 2>&1 || fail "dpkg $*: $(tail -n 5 "$scratch/life.log")"; }
life_files() { # every file and link of the root but dpkg's own
    (cd "$life" && find . ! -type d ! -path './var/lib/dpkg/*' | sed 's|^\./||' | sort)
}
in_life -i "$(deb $runtime)" "$(deb $toolspkg)"
[ -x "$life/usr/bin/zel-start" ] || fail "dpkg -i in the test's root did not install the tools"
systemctl --root="$life" enable qozel@srv-qozel-a.service qozel-metrics.timer >>"$scratch/life.log" 2>&1 ||
    fail "systemctl --root enable: $(tail -n 5 "$scratch/life.log")"
enabled=$(cd "$life/etc/systemd/system" && find . -type l | sed 's|^\./||' | sort)
check_eq "enable links" $'multi-user.target.wants/qozel@srv-qozel-a.service\ntimers.target.wants/qozel-metrics.timer' "$enabled"
mkdir -p "$life/etc/qozel" "$life/var/lib/prometheus/node-exporter"
echo /srv/qozel/a >"$life/etc/qozel/metrics-roots"
textfiles=$life/var/lib/prometheus/node-exporter
echo 'qozel_instance_state{root="/srv/qozel/a",state="running"} 1' >"$textfiles/qozel.prom"
: >"$textfiles/.qozel.prom.Ab12Cd"  # what a refresh killed while writing leaves
echo 'other 1' >"$textfiles/other.prom"
in_life -r $toolspkg
check_eq "enable links after dpkg -r" "" "$(cd "$life/etc/systemd/system" && find . -type l)"
[ -f "$textfiles/qozel.prom" ] || fail "dpkg -r removed the metrics file (only a purge does)"
in_life -P $toolspkg $runtime
stays=$(life_files)
echo "what stays after the purge in the test's root:" $stays
check_eq "what stays after the purge" $'etc/qozel/metrics-roots\nvar/lib/prometheus/node-exporter/other.prom' "$stays"

# --- file lists -----------------------------------------------------------
files() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort; }
expected=""
for lib in qozel_instance qozel_config qozel_util qozel_i18n; do
    expected+="$libdir/lib$lib.so.1"$'\n'"$libdir/lib$lib.so.${version%.*}"$'\n'
done
expected+="usr/share/doc/$runtime/changelog.gz"$'\n'"usr/share/doc/$runtime/copyright"
check_eq "$runtime files" "$(sort <<<"$expected")" "$(files $runtime)"

# /usr/bin holds the tools and nothing else; the stand-in server is in the
# private folder, where zel-start finds it. Manual pages are the tools'.
expected="usr/lib/systemd/system/qozel@.service"$'\n'
for p in "${private[@]}"; do expected+="usr/lib/qozel-instance/$p"$'\n'; done
expected+="usr/lib/systemd/system/qozel-metrics.service"$'\n'"usr/lib/systemd/system/qozel-metrics.timer"$'\n'
expected+="usr/libexec/qozel-instance/qozel-metrics-refresh"$'\n'
expected+="usr/share/qozel-instance/prometheus/qozel-instance.rules.yml"$'\n'
expected+="usr/share/bash-completion/completions/qozel-instance-tools"$'\n'
expected+="usr/share/doc/$toolspkg/changelog.gz"$'\n'"usr/share/doc/$toolspkg/copyright"$'\n'
for t in "${tools[@]}"; do
    expected+="usr/bin/$t"$'\n'"usr/share/man/man1/$t.1.gz"$'\n'"usr/share/bash-completion/completions/$t"$'\n'
done
check_eq "$toolspkg files" "$(sed '/^$/d' <<<"$expected" | sort)" "$(files $toolspkg)"

devfiles=$(files $dev)
for f in usr/include/tav/instance.hpp usr/include/tav/instance/Controller.hpp \
         usr/include/tav/config/server_settings.hpp usr/include/tav/util/upath.hpp \
         usr/include/tav/i18n/convert.hpp \
         $libdir/libqozel_instance.so $libdir/libqozel_config.so $libdir/libqozel_util.so \
         $libdir/libqozel_i18n.so $libdir/pkgconfig/qozel_instance.pc \
         $libdir/cmake/qozel_instance/qozel_instanceConfig.cmake \
         $libdir/cmake/qozel_instance/qozel_instanceConfigVersion.cmake \
         usr/share/doc/$dev/copyright usr/share/doc/$dev/changelog.gz; do
    grep -qxF "$f" <<<"$devfiles" || fail "$dev lacks $f"
done
stray=$(grep -vE "^(usr/include/tav/|$libdir/(cmake/qozel_instance/|pkgconfig/|libqozel_[a-z0-9]+\.so$)|usr/share/doc/$dev/)" <<<"$devfiles" || true)
[ -z "$stray" ] || fail "$dev holds files outside its places: $stray"

# --- lintian --------------------------------------------------------------
# Every tag, pedantic and informational ones included, on each package: an
# error fails, and so does any tag that is not a row of the table of tags
# that stay in docs/packaging.md (the table headed "| tag | package | why
# it stays |", rows "| `TAG` | ..."). Overridden tags (a package's own
# lintian overrides) are not shown.
explained=$(awk '/^\| tag \| package \| why it stays \|$/ {t = 1; next} t && !/^\|/ {t = 0}
                 t' "$src/docs/packaging.md" | sed -n 's/^| `\([a-z0-9-]*\)` |.*/\1/p' | sort -u)
tags_seen=0
# lintian leaves files of its ELF index (mldbm-elf-*) in its temporary
# folder: one inside the scratch folder, made afresh each run.
mkdir -p "$scratch/lintian-tmp"
for p in $runtime $dev $toolspkg; do
    lintian_out=$(TMPDIR=$scratch/lintian-tmp lintian --no-cfg --pedantic -I --display-info "$(deb $p)" 2>&1 | grep -v "running with root privileges" || true)
    if grep -q "^E:" <<<"$lintian_out"; then fail "lintian errors on $p:"$'\n'"$lintian_out"; fi
    while read -r level tag; do
        [ -n "$tag" ] || continue
        tags_seen=$((tags_seen + 1))
        echo "lintian $p: $level $tag"
        grep -qxF "$tag" <<<"$explained" || fail "lintian tag $tag ($level) on $p is not explained in docs/packaging.md"
    done < <(sed -n 's/^\([A-Z]\): [^:]*: \([a-z0-9-]*\).*/\1 \2/p' <<<"$lintian_out" | sort -u)
done
echo "lintian: $tags_seen distinct tags"

# The README's install route resolves on this system: apt, simulating only,
# installs the three and removes nothing.
apt_out=$(cd "$packages" && apt-get install -s --no-install-recommends ./*.deb 2>&1) ||
    fail "apt-get install -s ./*.deb: $apt_out"
for p in $runtime $dev $toolspkg; do
    grep -q "^Inst $p " <<<"$apt_out" || fail "apt-get install -s does not install $p: $apt_out"
done
grep -q " 0 to remove" <<<"$apt_out" || fail "apt-get install -s removes packages: $apt_out"

# --- unpacked -------------------------------------------------------------
root=$scratch/root
for p in $runtime $dev $toolspkg; do dpkg-deb -x "$(deb $p)" "$root"; done
export LD_LIBRARY_PATH=$root/$libdir
for f in "$root"/usr/bin/* "$root"/usr/lib/qozel-instance/* "$root"/$libdir/*.so.1; do
    if readelf -d "$f" | grep -E "RPATH|RUNPATH" >/dev/null; then fail "$f carries a run path"; fi
done
for lib in qozel_instance qozel_config qozel_util qozel_i18n; do
    soname=$(readelf -d "$root/$libdir/lib$lib.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    check_eq "soname of lib$lib" "lib$lib.so.${runtime#libqozel-instance}" "$soname"
done
# One version: the tools and the stand-in name the library's version()
# (three numbers), then the build's version text (four), as the package, the
# pkg-config file and the manual pages do.
short=${version%.*}
for path in "${tools[@]/#/$root/usr/bin/}" "${private[@]/#/$root/usr/lib/qozel-instance/}"; do
    p=${path##*/}
    out=$("$path" --version 2>&1) || fail "$p --version failed: $out"
    [[ $out =~ ^$p\ (\(stand-in\ server\)\ )?$short\ \((libqozel_instance|library)\ $version,\ built\ [A-Z][a-z]{2}\ [\ 123][0-9]\ [0-9]{4}\)$ ]] ||
        fail "$p --version: expected $short and $version, got [$out]"
    if ldd "$path" | grep "not found" >/dev/null; then fail "$p: libraries not found"; fi
done
# The build date is SOURCE_DATE_EPOCH's, in the format of __DATE__: unset,
# the last commit's time (outside git, the changelog's date).
built=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null ||
    date -d "$(sed -n 's/^ -- .*  \(.*\)$/\1/p' "$src/packaging/debian/changelog.in" | head -n 1)" +%s)}
check_eq "build date" "$(LC_ALL=C date -u -d "@$built" '+%b %e %Y')" \
    "$("$root/usr/bin/zel-start" --version | sed -n 's/.*, built \(.*\))$/\1/p')"
pc=$root/$libdir/pkgconfig/qozel_instance.pc
check_eq "pkg-config version" "$version" "$(PKG_CONFIG_PATH=${pc%/*} pkg-config --modversion qozel_instance)"
# A system package's pkg-config file names the system's prefix.
check_eq "pkg-config prefix" "prefix=/usr" "$(grep '^prefix=' "$pc")"

# The whole life of an instance with the unpacked tools and stand-in server:
# zel-start runs the stand-in from the private folder (zel-info shows the
# program it would run).
python3 "$src/tests/e2e/test_tools.py" --bin-dir "$root/usr/bin" LifecycleTest.test_whole_life ||
    fail "the life of an instance with the unpacked tools"
"$root/usr/bin/zel-create" -q "$scratch/instance" || fail "zel-create $scratch/instance failed"
check_eq "the server program zel-start runs" "$root/usr/lib/qozel-instance/zel_master_app" \
    "$("$root/usr/bin/zel-info" "$scratch/instance" --json |
       python3 -c 'import json, sys; print(json.load(sys.stdin)["values"]["server_program"])')"

# A consumer built against the unpacked development package.
cmake -S "$src/tests/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null &&
    cmake --build "$scratch/consumer" >/dev/null || fail "consumer through CMake did not build"
check_eq "package found by CMake" "$root/$libdir/cmake/qozel_instance" \
    "$(sed -n 's/^qozel_instance_DIR:PATH=//p' "$scratch/consumer/CMakeCache.txt")"
"$scratch/consumer/consumer" || fail "consumer through CMake failed"
(
    export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
    # The unpacked tree stands where the file's prefix (/usr) would be.
    # shellcheck disable=SC2046
    g++ -std=c++17 "$src/tests/consumer/main.cpp" -o "$scratch/consumer_pc" \
        $(pkg-config --define-variable=prefix="$root/usr" --cflags --libs qozel_instance)
) || fail "consumer through pkg-config did not build"
"$scratch/consumer_pc" || fail "consumer through pkg-config failed"

# --- manual pages ---------------------------------------------------------
for p in "${tools[@]}"; do
    page=$root/usr/share/man/man1/$p.1.gz
    # Found by name where man looks after installing ("man zel-stop").
    check_eq "man -w $p" "$page" "$(MANPATH=$root/usr/share/man man -w "$p" 2>&1)"
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man -l $p.1.gz warns: $warnings"
    text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    grep -qE "^ +$p - [a-z]" <<<"$text" || fail "$p.1 has no NAME line"
    # The version in the page's header and footer: the build's four numbers.
    th=$(zcat "$page" | grep '^\.TH ')
    [[ $th == *'"qozel '"$version"'"'* ]] || fail "$p.1: .TH does not name qozel $version: $th"
    for option in $("$root/usr/bin/$p" --help | grep -oE -- "--[a-z][a-z0-9-]+" | sort -u); do
        grep -qF -- "$option" <<<"$text" || fail "$p.1 lacks $option"
    done
done

# --- systemd unit ---------------------------------------------------------
# verify runs offline in a root of its own: the unpacked packages and the
# system's own units (the targets the unit names).
unitroot=$scratch/unitroot
mkdir -p "$unitroot/lib/systemd" "$unitroot/etc/systemd/system"
cp -a /lib/systemd/system "$unitroot/lib/systemd/"
cp -a "$root/usr" "$unitroot/"
instance=$(systemd-escape --path /srv/qozel/a).service
check_eq "instance name" "srv-qozel-a.service" "$instance"
unit=qozel@$instance
out=$(MANPATH=$unitroot/usr/share/man systemd-analyze verify --root="$unitroot" "$unit" 2>&1) ||
    fail "systemd-analyze verify $unit: $out"
[ -z "$out" ] || fail "systemd-analyze verify $unit warns: $out"
unitfile=$root/usr/lib/systemd/system/qozel@.service
for line in "Type=forking" "PIDFile=%f/.zel_master_pid" \
            "ExecStartPre=-/usr/bin/zel-stop --purge --timeout 60 %f" \
            "ExecStart=/usr/bin/zel-start --timeout 60 %f" \
            "ExecStop=-/usr/bin/zel-stop --kill-after --timeout 60 %f" \
            "ExecStopPost=/usr/bin/zel-stop --purge --timeout 60 %f" \
            "ProtectSystem=strict" "ReadWritePaths=%f"; do
    grep -qxF "$line" "$unitfile" || fail "qozel@.service lacks $line"
done
# The metrics refresh: the service and its timer, the script they run.
for metrics_unit in qozel-metrics.service qozel-metrics.timer; do
    out=$(MANPATH=$unitroot/usr/share/man systemd-analyze verify --root="$unitroot" "$metrics_unit" 2>&1) ||
        fail "systemd-analyze verify $metrics_unit: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $metrics_unit warns: $out"
done
refresh=usr/libexec/qozel-instance/qozel-metrics-refresh
grep -qxF "ExecStart=/$refresh /etc/qozel/metrics-roots /var/lib/prometheus/node-exporter/qozel.prom" \
    "$root/usr/lib/systemd/system/qozel-metrics.service" || fail "qozel-metrics.service does not run /$refresh"
[ -x "$root/$refresh" ] || fail "/$refresh is not executable"
sh -n "$root/$refresh" || fail "/$refresh does not parse"
grep -qF 'exec /usr/bin/zel-status --metrics' "$root/$refresh" || fail "/$refresh does not run /usr/bin/zel-status"
# The refresh runs as root every minute: its sandbox keeps its exposure at
# 4.0 or less, and keeps what its children need to take an owner's identity.
exposure=$(systemd-analyze security --offline=yes --root="$unitroot" qozel-metrics.service 2>&1 |
    sed -n 's/^→ Overall exposure level for qozel-metrics.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gives no exposure for qozel-metrics.service"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "qozel-metrics.service's exposure is $exposure, above 4.0"
for line in "ProtectSystem=strict" "ReadWritePaths=/var/lib/prometheus/node-exporter" "PrivateTmp=yes" \
            "NoNewPrivileges=yes" "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_READ_SEARCH CAP_SYS_PTRACE"; do
    grep -qxF "$line" "$root/usr/lib/systemd/system/qozel-metrics.service" || fail "qozel-metrics.service lacks $line"
done
# The service user: root as shipped, the instance's owner through a drop-in.
security() { systemd-analyze security --offline=yes --root="$unitroot" "$unit" 2>&1 | grep "User=/DynamicUser="; }
[[ $(security) == *"runs as root user"* ]] || fail "unit without drop-in: $(security)"
mkdir -p "$unitroot/etc/systemd/system/$unit.d"
printf '[Service]\nUser=qozel\nGroup=qozel\n' >"$unitroot/etc/systemd/system/$unit.d/user.conf"
[[ $(security) == *"static non-root user"* ]] || fail "unit with the User= drop-in: $(security)"

# --- bash completion ------------------------------------------------------
completions=$root/usr/share/bash-completion/completions
bash -n "$completions/qozel-instance-tools" || fail "the completion script does not parse"
mkdir -p "$scratch/roots/alpha" "$scratch/roots/beta" "$scratch/roots/my inst"
# Completes the words given (the last one is the one being completed) the
# way bash does on <TAB>, after bash-completion has loaded the tool's
# completion from the unpacked folder; prints COMPREPLY sorted, one a line.
complete_words() {
    PATH=$root/usr/bin:$PATH XDG_DATA_DIRS=$root/usr/share timeout 30 bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion "$1" || { echo "no completion for $1"; exit 1; }
        registered=$(complete -p "$1") || exit 1
        func=${registered#*-F }; func=${func%% *}
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' complete "$@"
}
commands=$(complete_words zel-ctl /srv/qozel/a "")
check_eq "zel-ctl ROOT <TAB>" $'profile\nprofile-status\nstatistics\nsupport-info' "$commands"
check_eq "zel-ctl ROOT pro<TAB>" $'profile\nprofile-status' "$(complete_words zel-ctl /srv/qozel/a pro)"
check_eq "zel-ctl ROOT profile <TAB>" $'off\non' "$(complete_words zel-ctl /srv/qozel/a profile "")"
check_eq "zel-ctl -v ROOT <TAB> (option before the root)" "$commands" "$(complete_words zel-ctl -v /srv/qozel/a "")"
roots=$scratch/roots
folders="$roots/alpha"$'\n'"$roots/beta"$'\n'"$roots/my inst"
# Folders, one word each, a blank inside one included; for every root of
# zel-status (it takes several), after options too; only the first word of
# a tool with one root. The last word of each case is what is offered:
# "(folders)" the three folders, "(none)" nothing.
for words in "zel-status|$roots/|(folders)" "zel-stop|$roots/|(folders)" "zel-ctl|$roots/|(folders)" \
             "zel-status|$roots/m|$roots/my inst" "zel-status|$roots/alpha|$roots/|(folders)" \
             "zel-status|$roots/alpha|$roots/beta|$roots/m|$roots/my inst" \
             "zel-status|-v|$roots/my inst|--timeout|5|$roots/a|$roots/alpha" \
             "zel-stop|$roots/alpha|$roots/|(none)" "zel-start|$roots/alpha|$roots/m|(none)"; do
    IFS='|' read -r -a list <<<"$words"
    n=${#list[@]} expected=${list[n-1]}
    case $expected in "(none)") expected="" ;; "(folders)") expected=$folders ;; esac
    check_eq "${list[*]:0:n-1} <TAB>" "$expected" "$(complete_words "${list[@]:0:n-1}")"
done
check_eq "zel-ctl ROOT --timeout <TAB> (a value)" "" "$(complete_words zel-ctl /srv/qozel/a --timeout "")"
for t in "${tools[@]}"; do
    expected_options=$("$root/usr/bin/$t" --help | grep -oE -- "^  (-[a-z] \[ )?--[a-z][a-z0-9-]+" |
                       grep -oE -- "--[a-z][a-z0-9-]+" | sort)
    check_eq "$t --<TAB>" "$expected_options" "$(complete_words "$t" --)"
done
check_eq "zel-stop ROOT <TAB> (no sub-commands)" "" "$(complete_words zel-stop /srv/qozel/a "")"

if [ "$failures" -gt 0 ]; then
    echo "packaging test: $failures failures" >&2
    exit 1
fi
echo "packaging test: all checks passed"
