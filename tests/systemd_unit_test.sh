#!/bin/bash
# The systemd unit qozel@.service as "cmake --install" writes it.
#
#   systemd_unit_test.sh commands BUILD_DIR WORK_DIR
#     Installs the tree into WORK_DIR/prefix and checks the installed unit:
#     it names the tools in that prefix's bin folder, systemd-analyze verify
#     prints nothing, its exposure stays at what docs/packaging.md records;
#     then runs its command lines (ExecStartPre=, ExecStart=, ExecStop=,
#     ExecStopPost=, read from the installed file, %f expanded) by hand in
#     the order the service manager would, through a crash (SIGKILL of the
#     master) and a stop, and checks the exit codes and the instance's state.
#
#   systemd_unit_test.sh service BUILD_DIR WORK_DIR
#     Runs the installed unit under a service manager of its own: systemd as
#     PID 1 of new PID, mount, UTS, IPC, network and cgroup namespaces, over
#     a read-only view of this machine's file system in which only WORK_DIR
#     is writable, in a child cgroup made for the test and removed after it,
#     with the capabilities to set the clock, load modules, reboot and read
#     the kernel log taken away. Start, SIGKILL of the master, start again,
#     stop; the same for an instance owned by another user; a server that
#     crashes and leaves its workers. Exits 77 (skipped) with the reason
#     when this machine cannot run it.
set -euo pipefail
mode=$1 build=$2 work=$3
src=$(cd "$(dirname "$0")/.." && pwd)
exposure_limit=39 # "3.9 OK", as recorded in docs/packaging.md

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
skip() { echo "SKIPPED: $*"; exit 77; }
finish() {
    if [ "$failures" -gt 0 ]; then echo "systemd unit test ($mode): $failures failures" >&2; exit 1; fi
    echo "systemd unit test ($mode): all checks passed"
}
# A port free now, below the system's ephemeral range, so that the
# connections the system numbers itself (of this and of concurrently running
# tests) cannot take it before the stand-in binds it again after a restart.
free_port() {
    python3 -c '
import random, socket
for _ in range(200):
    port = random.randrange(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
else:
    raise SystemExit("no free port below 32000")'
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "cmake --install failed" >&2; exit 1; }
bin=$prefix/bin
stand_in=$prefix/lib/qozel-instance/zel_master_app
unitdir=$prefix/lib/systemd/system
unitfile=$unitdir/qozel@.service
[ -f "$unitfile" ] || { echo "no unit installed at $unitfile" >&2; exit 1; }

# The command lines of KEY in the installed unit, one a line, with %f
# expanded to ROOT.
unit_lines() { # KEY ROOT
    sed -n "s/^$1=//p" "$unitfile" | sed "s|%f|$2|g"
}
# Runs every command line of KEY as the service manager would: the "-"
# prefix is dropped (a failure is then only recorded). Prints the raw exit
# status of the last line; the output goes to $work/commands.log.
run_key() { # KEY ROOT
    local line status=0
    while read -r line; do
        line=${line#-}
        if [ "$1=-$line" = "$resume_line" ]; then
            # The shell line, with MAINPID as the service manager sets it
            # (the master's record); its failure is ignored as "-" says.
            echo "+ $line" >>"$work/commands.log"
            MAINPID=$(cat "$2/.zel_master_pid" 2>/dev/null | awk '{print $1}') \
                timeout 120 /bin/sh -c 'kill -s CONT "$MAINPID"' >>"$work/commands.log" 2>&1 || true
            continue
        fi
        read -ra words <<<"$line"
        echo "+ ${words[*]}" >>"$work/commands.log"
        status=0
        timeout 120 "${words[@]}" >>"$work/commands.log" 2>&1 || status=$?
    done < <(unit_lines "$1" "$2")
    echo "$status"
}
status_of() { local rc=0; timeout 30 "$bin/zel-status" -q "$1" || rc=$?; echo "$rc"; }

# The one command line that is not a tool: the stop lets a master that a
# signal stopped continue, so that it can read the stop command.
resume_line="ExecStop=-/bin/sh -c 'kill -s CONT \"\$MAINPID\"'"
if [ "$mode" = commands ]; then
    # --- the installed unit -------------------------------------------------
    grep -qxF "$resume_line" "$unitfile" || fail "the unit's stop does not let a stopped master continue"
    for key in ExecStartPre ExecStart ExecStop ExecStopPost; do
        lines=$(sed -n "s/^$key=//p" "$unitfile")
        [ -n "$lines" ] || fail "the unit has no $key="
        while read -r line; do
            [[ ${line#-} == "$bin/zel-"* ]] || [ "$key=$line" = "$resume_line" ] ||
                fail "$key= does not name the tools in $bin: $line"
        done <<<"$lines"
    done
    grep -qxF "ExecStopPost=$bin/zel-stop --purge --timeout 60 %f" "$unitfile" ||
        fail "ExecStopPost= is not the purge of the run's files: $(grep ExecStopPost= "$unitfile")"
    grep -qxF "ReadWritePaths=%f" "$unitfile" || fail "the unit lacks ReadWritePaths=%f"
    # verify and security read the unit's folder; the instance is named as
    # systemctl would name it.
    instance_unit=$unitdir/qozel@$(systemd-escape --path /srv/qozel/a).service
    out=$(systemd-analyze verify --man=no "$instance_unit" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
    security=$(systemd-analyze security --offline=true --threshold=$exposure_limit "$instance_unit" 2>&1) ||
        fail "exposure above $exposure_limit: $(tail -n 1 <<<"$security")"
    echo "$(tail -n 1 <<<"$security")"

    # --- its command lines, by hand ------------------------------------------
    root=$work/inst
    "$bin/zel-create" -q "$root" --http "127.0.0.1:$(free_port)"
    cleanup() { timeout 60 "$bin/zel-stop" -q --kill "$root" || true; }
    trap cleanup EXIT
    check_eq() { [ "$2" = "$3" ] || fail "$1: expected $2, got $3 (see $work/commands.log)"; }
    kill_master() {
        local pid
        pid=$(cat "$root/.zel_master_pid")
        kill -KILL "$pid"
        for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
        [ ! -d "/proc/$pid" ] || fail "the master (pid $pid) outlived SIGKILL"
    }
    run_files() { ls -A "$root" | grep -E '^\.zel_(control_endpoint|master_pid|master_start)$' || true; }

    check_eq "ExecStartPre on a new instance" 0 "$(run_key ExecStartPre "$root")"
    check_eq "ExecStart" 0 "$(run_key ExecStart "$root")"
    check_eq "zel-status after ExecStart" 0 "$(status_of "$root")"
    kill_master
    check_eq "zel-status after SIGKILL of the master" 1 "$(status_of "$root")"
    # What the service manager runs after a crash: no ExecStop=, then this.
    check_eq "ExecStopPost after the crash" 0 "$(run_key ExecStopPost "$root")"
    check_eq "zel-status after ExecStopPost" 3 "$(status_of "$root")"
    check_eq "the run's files after ExecStopPost" "" "$(run_files)"
    check_eq "ExecStart after the crash" 0 "$(run_key ExecStart "$root")"
    check_eq "zel-status after the second start" 0 "$(status_of "$root")"

    # Files left with nothing alive (as after a power cut): the start's own
    # purge clears them.
    kill_master
    check_eq "ExecStartPre over a dead run" 0 "$(run_key ExecStartPre "$root")"
    grep -q "Deleted the files of the previous run." "$work/commands.log" ||
        fail "ExecStartPre did not delete the dead run's files"
    check_eq "ExecStart after ExecStartPre" 0 "$(run_key ExecStart "$root")"
    check_eq "zel-status after the third start" 0 "$(status_of "$root")"

    # The start's purge leaves a live server alone (and fails, which the
    # unit ignores); zel-start then finds it running.
    check_eq "ExecStartPre on a running server" 1 "$(run_key ExecStartPre "$root")"
    check_eq "zel-status after ExecStartPre on a running server" 0 "$(status_of "$root")"
    check_eq "ExecStart on a running server" 0 "$(run_key ExecStart "$root")"

    # A master that a signal stopped: the stop lets it continue, and it
    # stops by the stop command, not by the kill at the deadline.
    kill -STOP "$(cat "$root/.zel_master_pid")"
    check_eq "ExecStop of a stopped master" 0 "$(run_key ExecStop "$root")"
    grep -q "Stopped by the stop command" <(tail -n 3 "$work/commands.log") ||
        fail "ExecStop of a stopped master did not stop it by the stop command: $(tail -n 3 "$work/commands.log")"
    check_eq "zel-status after the stop of a stopped master" 3 "$(status_of "$root")"
    check_eq "ExecStopPost after the stop of a stopped master" 0 "$(run_key ExecStopPost "$root")"
    check_eq "ExecStart after the stop of a stopped master" 0 "$(run_key ExecStart "$root")"

    # A clean stop, and the clean-up after it: nothing to do is no failure.
    check_eq "ExecStop" 0 "$(run_key ExecStop "$root")"
    check_eq "ExecStopPost after ExecStop" 0 "$(run_key ExecStopPost "$root")"
    check_eq "zel-status after the stop" 3 "$(status_of "$root")"
    check_eq "ExecStop on a stopped instance" 0 "$(run_key ExecStop "$root")"
    check_eq "ExecStopPost on a stopped instance" 0 "$(run_key ExecStopPost "$root")"
    check_eq "the run's files after the stop" "" "$(run_files)"
    finish
    exit 0
fi

[ "$mode" = service ] || { echo "unknown mode $mode" >&2; exit 2; }

# --- under a service manager of its own ------------------------------------
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, a child cgroup, systemd as PID 1)"
systemd_bin=/lib/systemd/systemd
[ -x "$systemd_bin" ] || skip "no $systemd_bin"
for cmd in unshare nsenter setpriv systemctl; do
    command -v "$cmd" >/dev/null || skip "no $cmd"
done
case $work/ in /tmp/* | /var/tmp/*) skip "the work folder $work is below /tmp or /var/tmp, which the unit makes private" ;; esac
# The cgroup v2 hierarchy and this process's cgroup in it.
cgroot=$(awk '$9 == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
[ -n "$cgroot" ] || skip "no cgroup v2 hierarchy is mounted"
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
[ -n "$own" ] && [ -d "$cgroot$own" ] || skip "this process has no cgroup in the v2 hierarchy at $cgroot"
# Child cgroups that a killed earlier run left (empty ones only: rmdir
# refuses the others).
for stale in "$cgroot$own"/qozel-unit-test.*; do
    [ -d "$stale" ] && find "$stale" -depth -type d -exec rmdir {} + 2>/dev/null || true
done
cg=$cgroot$own/qozel-unit-test.$$
mkdir "$cg" 2>/dev/null || skip "cannot make a child cgroup in $cgroot$own"
launcher=""
pid1=""
cleanup() {
    if [ -n "$pid1" ] && [ -d "/proc/$pid1" ]; then kill -KILL "$pid1" 2>/dev/null || true; fi
    if [ -n "$launcher" ]; then
        for _ in $(seq 100); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$launcher" 2>/dev/null || true
        wait "$launcher" 2>/dev/null || true
    fi
    for _ in $(seq 50); do
        [ -d "$cg" ] || break
        find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || sleep 0.1
    done
    [ ! -d "$cg" ] || echo "could not remove the cgroup $cg" >&2
}
trap cleanup EXIT

# The units the manager sees: the installed unit, a drop-in that sends the
# commands' output to a file (there is no journal), and the few targets its
# dependencies name. Nothing of this machine's own units is loaded.
units=$work/units
mkdir -p "$units/qozel@.service.d" "$work/empty" "$work/ns/dev"
printf '[Unit]\nDescription=%s\n' "the test's boot target" >"$units/qozel-test.target"
for t in sysinit basic shutdown network-online multi-user; do
    printf '[Unit]\nDescription=%s\n' "$t" >"$units/$t.target"
done
printf '[Service]\nStandardOutput=append:%s\nStandardError=inherit\n' "$work/service.log" \
    >"$units/qozel@.service.d/output.conf"
: >"$work/service.log"
# Tools built with sanitizers: the leak checker stops the world with ptrace,
# which SystemCallFilter=@system-service forbids, and it would then fail every
# command of the unit. Only the leak check is turned off; the rest stays.
if [ "${QOZEL_TEST_SANITIZED:-}" = 1 ]; then
    printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' >"$units/qozel@.service.d/sanitizer.conf"
fi

# Inside the new namespaces, before systemd: its own /proc, /dev, /run,
# /tmp, /var/tmp and cgroup2; /proc/sys, /sys and / read-only; the work
# folder read-write.
cat >"$work/pid1.sh" <<'EOF'
#!/bin/bash
set -e
work=$1 systemd=$2
mount -t proc proc /proc
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount --bind "$work" "$work"
mount -t tmpfs -o mode=755 tmpfs "$work/ns/dev"
for n in null zero full random urandom tty; do
    touch "$work/ns/dev/$n"
    mount --bind "/dev/$n" "$work/ns/dev/$n"
done
mkdir "$work/ns/dev/pts" "$work/ns/dev/shm"
ln -s pts/ptmx "$work/ns/dev/ptmx"
: >"$work/console.log"
touch "$work/ns/dev/console"
mount --bind "$work/console.log" "$work/ns/dev/console"
mount --move "$work/ns/dev" /dev
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -o remount,bind,ro /
for d in /run /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done
mount -o remount,bind,ro /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
export SYSTEMD_UNIT_PATH=$work/units:$work/prefix/lib/systemd/system
export SYSTEMD_GENERATOR_PATH=$work/empty SYSTEMD_ENVIRONMENT_GENERATOR_PATH=$work/empty
export container=qozel-test
exec "$systemd" --unit=qozel-test.target --log-target=console --log-level=info --show-status=no
EOF
chmod +x "$work/pid1.sh"

# The launcher moves itself into the child cgroup first, so that the new
# cgroup namespace is rooted there.
sh -c 'echo $$ >"$1/cgroup.procs" && exec unshare --pid --fork --kill-child --mount --propagation private \
           --uts --ipc --net --cgroup \
           setpriv --bounding-set -sys_time,-sys_module,-sys_boot,-syslog,-wake_alarm "$2/pid1.sh" "$2" "$3"' \
    sh "$cg" "$work" "$systemd_bin" >"$work/launcher.log" 2>&1 &
launcher=$!
for _ in $(seq 100); do
    pid1=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null | awk '{print $1}')
    [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ] && break
    pid1=""
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
done
[ -n "$pid1" ] || skip "systemd did not start as PID 1 of new namespaces here: $(tail -n 5 "$work/launcher.log" | tr '\n' ' ')"
inside() { timeout 120 nsenter --target "$pid1" --mount --pid --net --uts --ipc --cgroup "$@"; }
state=""
for _ in $(seq 200); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case $state in running | degraded) break ;; esac
    sleep 0.1
done
case $state in
    running | degraded) ;;
    *) skip "systemd as PID 1 did not come up here (state \"$state\"): $(tail -n 5 "$work/launcher.log" | tr '\n' ' ')" ;;
esac
echo "systemd runs as PID 1 of its own namespaces (pid $pid1 here), state $state"

check_eq() { [ "$2" = "$3" ] || fail "$1: expected $2, got $3"; }
rc_of() { local rc=0; "$@" >>"$work/systemctl.log" 2>&1 || rc=$?; echo "$rc"; }
show() { inside systemctl show -p "$1" --value "$2"; }
status_inside() { local rc=0; inside "$bin/zel-status" -q "$1" || rc=$?; echo "$rc"; }
run_files() { ls -A "$1" | grep -E '^\.zel_(control_endpoint|master_pid|master_start)$' || true; }
# Waits until the unit is in one of the states given.
wait_state() { # UNIT STATE...
    local unit=$1 s=""
    shift
    for _ in $(seq 100); do
        s=$(show ActiveState "$unit")
        for want in "$@"; do [ "$s" = "$want" ] && return 0; done
        sleep 0.1
    done
    fail "$unit: state $s, expected $*"
}

# The life of one instance under the unit: start, SIGKILL of the master,
# start again, stop.
life() { # ROOT WHAT
    local root=$1 what=$2 unit main
    unit=qozel@$(systemd-escape --path "$root").service
    check_eq "$what: systemctl start" 0 "$(rc_of inside systemctl start "$unit")"
    check_eq "$what: state after start" active "$(show ActiveState "$unit")"
    check_eq "$what: zel-status after start" 0 "$(status_inside "$root")"
    # The unit's cgroup is evidence of whose its processes are. The unit's
    # name appears as the tools print it: a backslash of its escapes (a "-"
    # of the root's path is "\x2d") doubled, as in every value they print.
    local evidence
    evidence=$(inside "$bin/zel-status" --explain "$root" 2>&1 || true)
    case $evidence in
        *"the instance's: it runs in the instance's unit (cgroup /system.slice/system-qozel.slice/${unit//\\/\\\\})"*) ;;
        *) fail "$what: the evidence does not show the unit's cgroup: $(printf '%s' "$evidence" | tr '\n' ' ')" ;;
    esac
    [ "$(inside pgrep -fc "^$stand_in $root( |$)")" -ge 3 ] ||
        fail "$what: the master and its workers are not found by their command line"
    main=$(show MainPID "$unit")
    check_eq "$what: the main PID is the master's record" "$(cat "$root/.zel_master_pid" 2>/dev/null)" "$main"
    check_eq "$what: the master's user" "$(stat -c %u "$root")" \
        "$(inside ps -o uid= -p "$main" | tr -d ' ')"
    rc_of inside systemctl kill --kill-who=main --signal=KILL "$unit" >/dev/null
    wait_state "$unit" failed
    check_eq "$what: result after SIGKILL" signal "$(show Result "$unit")"
    check_eq "$what: the run's files after the crash" "" "$(run_files "$root")"
    check_eq "$what: zel-status after the crash" 3 "$(status_inside "$root")"
    check_eq "$what: systemctl start after the crash" 0 "$(rc_of inside systemctl start "$unit")"
    check_eq "$what: state after the second start" active "$(show ActiveState "$unit")"
    check_eq "$what: zel-status after the second start" 0 "$(status_inside "$root")"
    check_eq "$what: systemctl stop" 0 "$(rc_of inside systemctl stop "$unit")"
    check_eq "$what: state after stop" inactive "$(show ActiveState "$unit")"
    check_eq "$what: result after stop" success "$(show Result "$unit")"
    check_eq "$what: zel-status after stop" 3 "$(status_inside "$root")"
    check_eq "$what: the run's files after stop" "" "$(run_files "$root")"
}

root=$work/inst
"$bin/zel-create" -q "$root" --http "127.0.0.1:$(free_port)"
life "$root" "root's instance"

# A master that a signal stopped: the unit's stop lets it continue and it
# stops cleanly, long before zel-stop's deadline (60 s) would kill it.
unit=qozel@$(systemd-escape --path "$root").service
check_eq "SIGSTOP: systemctl start" 0 "$(rc_of inside systemctl start "$unit")"
main=$(show MainPID "$unit")
inside kill -STOP "$main"
# Its state letter, as the namespaces' own /proc shows it.
proc_state() { inside awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true; }
for _ in $(seq 100); do [ "$(proc_state "$main")" = T ] && break; sleep 0.1; done
check_eq "SIGSTOP: the master's state" T "$(proc_state "$main")"
started=$(date +%s)
check_eq "SIGSTOP: systemctl stop" 0 "$(rc_of inside systemctl stop "$unit")"
took=$(($(date +%s) - started))
[ "$took" -lt 60 ] || fail "SIGSTOP: the stop took $took s, as long as the kill deadline"
check_eq "SIGSTOP: state after stop" inactive "$(show ActiveState "$unit")"
check_eq "SIGSTOP: result after stop" success "$(show Result "$unit")"
check_eq "SIGSTOP: processes after stop" "" "$(inside pgrep -f "^$stand_in $root( |$)" || true)"
check_eq "SIGSTOP: the run's files after stop" "" "$(run_files "$root")"

# An instance of another user (a UID without a name): the tools take its
# identity under the unit's sandbox, and the server runs as that user.
owned=$work/owned
"$bin/zel-create" -q "$owned" --http "127.0.0.1:$(free_port)"
chown -R 4242:4242 "$owned"
life "$owned" "another user's instance"
check_eq "files the server made in another user's instance" "4242" "$(stat -c %u "$owned/.zel_last_started")"

# The tools package's prerm on removal, under this service manager: it
# stops the running instances and the metrics refresh through
# deb-systemd-invoke, which honours policy-rc.d as debhelper's scripts do.
# (This machine's /etc/systemd/system is read-only here and has no enable
# link of the package's units for it to remove.) A policy-rc.d of this
# machine (containers often have one that refuses everything) is replaced,
# inside the namespaces only, by one that refuses and then by none.
prerm=$src/packaging/debian/tools/prerm
policy=/usr/sbin/policy-rc.d
if command -v deb-systemd-invoke >/dev/null; then
    if [ -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$work/policy-deny"
        chmod +x "$work/policy-deny"
        inside mount --bind "$work/policy-deny" "$policy"
        check_eq "prerm under a refusing policy: systemctl start" 0 "$(rc_of inside systemctl start "$unit")"
        check_eq "prerm remove under a refusing policy" 0 "$(rc_of inside env -u DPKG_ROOT sh -e "$prerm" remove)"
        check_eq "prerm: state after prerm remove under a refusing policy" active "$(show ActiveState "$unit")"
        # /dev/null is not executable: deb-systemd-invoke then asks no policy.
        inside umount "$policy"
        inside mount --bind /dev/null "$policy"
    fi
    check_eq "prerm: systemctl start" 0 "$(rc_of inside systemctl start "$unit")"
    check_eq "prerm: state before" active "$(show ActiveState "$unit")"
    check_eq "prerm remove" 0 "$(rc_of inside env -u DPKG_ROOT sh -e "$prerm" remove)"
    check_eq "prerm: state after prerm remove" inactive "$(show ActiveState "$unit")"
    check_eq "prerm: zel-status after prerm remove" 3 "$(status_inside "$root")"
    check_eq "prerm: the run's files after prerm remove" "" "$(run_files "$root")"
    check_eq "prerm: systemctl start after an upgrade's prerm" 0 "$(rc_of inside systemctl start "$unit")"
    check_eq "prerm upgrade" 0 "$(rc_of inside env -u DPKG_ROOT sh -e "$prerm" upgrade 1.2.0.0)"
    check_eq "prerm: state after prerm upgrade" active "$(show ActiveState "$unit")"
    check_eq "prerm: stop after prerm upgrade" 0 "$(rc_of inside systemctl stop "$unit")"
    if [ -e "$policy" ]; then inside umount "$policy"; fi
else
    echo "deb-systemd-invoke is missing (Debian package init-system-helpers): the prerm's stop is not tested"
fi

# A server that exits on its own right after its first answer and leaves
# its workers behind. The service manager then waits for a live main
# process until the start times out (10 s here, instead of the unit's 75),
# or sees it exit; either way it ends the workers, and the unit's clean-up
# deletes the run's files.
unit=qozel@$(systemd-escape --path "$root").service
mkdir -p "$units/$unit.d"
printf '[Service]\nExecStart=\nExecStart=%s --test-fault crash --timeout 5 %%f\nTimeoutStartSec=10\n' \
    "$bin/zel-start" >"$units/$unit.d/crash.conf"
inside systemctl daemon-reload
rc_of inside systemctl start "$unit" >/dev/null
wait_state "$unit" failed
check_eq "the crash fault: workers alive after the crash" "" "$(inside pgrep -f "^$stand_in $root( |$)" || true)"
check_eq "the crash fault: the run's files after the crash" "" "$(run_files "$root")"
check_eq "the crash fault: zel-status" 3 "$(status_inside "$root")"
rm -r "${units:?}/$unit.d"
inside systemctl daemon-reload
check_eq "start after the crash fault" 0 "$(rc_of inside systemctl start "$unit")"
check_eq "zel-status after the crash fault and a start" 0 "$(status_inside "$root")"
check_eq "stop after the crash fault" 0 "$(rc_of inside systemctl stop "$unit")"

if [ "$failures" -gt 0 ]; then
    echo "--- the commands' output" >&2
    cat "$work/service.log" >&2
    echo "--- systemctl" >&2
    cat "$work/systemctl.log" >&2
fi
finish
