#!/usr/bin/env python3
"""End-to-end tests of the evidence on whose a process is when /proc hides,
lies or lags: a server in another mount namespace (another instance
bind-mounted at the root's path), a server in its own PID namespace, a
caller who cannot see the server in /proc (hidepid), a thread-group leader
that has ended while another thread runs, a process caught on its way out,
and a stale start record beside a live master.

The namespace and hidepid cases run in namespaces each test makes with
unshare, and skip with the reason when the machine cannot make them; the
process held on its way out needs loop devices and mkfs.ext4 and skips
without them. Every process a test starts is ended by its PID; every wait
is bounded.

    test_evidence.py --bin-dir DIR [unittest arguments]
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import programs  # noqa: E402
from support.cases import SafetyTestCase  # noqa: E402
from support.files import records_of, stop_logged  # noqa: E402
from support.processes import proc_stat, stand_in_processes, wait_until  # noqa: E402
from support.users import as_user  # noqa: E402

OTHER_UID = 4321


def can(*command):
    """Whether `command` runs and exits 0 here (a probe of what the machine
    allows)."""
    try:
        return subprocess.run(command, capture_output=True, timeout=30, stdin=subprocess.DEVNULL).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    info = proc_stat(pid)
    return info is not None and info[1] != "Z"


class EvidenceTestCase(SafetyTestCase):
    maxDiff = None

    def spawn(self, command, cwd, log=os.devnull):
        """A process of this test, its output in `log`, ended by its PID
        afterwards."""
        with open(log, "ab") as out:
            proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    start_new_session=True)
        self.servers.append(proc)
        return proc

    def write_master_record(self, pid):
        with open(os.path.join(self.root, ".zel_master_pid"), "w") as f:
            f.write(f"{pid}\n")


class NamespaceTest(EvidenceTestCase):
    """Servers whose view of the file systems or of the process IDs is not
    the tool's."""

    def test_instance_bind_mounted_at_the_root_in_another_mount_namespace(self):
        if os.geteuid() != 0 or not can("unshare", "-m", "--propagation", "private", "true"):
            self.skipTest("cannot make a private mount namespace here (needs root and unshare -m)")
        self.use_root("b")
        self.create()
        b = self.root
        self.use_root("c")
        self.create()
        c = self.root
        # C's server, started in a namespace where C is mounted over B, as
        # "zel_master_app B" from inside it.
        proc = self.spawn(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                           'mount --bind "$1" "$2" && cd "$2" && exec "$3" "$2"', "sh", c, b, programs.STAND_IN],
                          cwd=self.base)
        self.assertTrue(wait_until(lambda: len(records_of(c)) == 2 and len(stand_in_processes(b)) == 4),
                        "C's server did not start in its namespace")
        with open(os.path.join(c, ".zel_master_pid")) as f:
            self.assertEqual(int(f.read().split()[0]), proc.pid)
        servers = stand_in_processes(b)

        r = self.tool("zel-status", b)
        self.assertEqual((r.returncode, r.stdout.strip()), (3, "The server is not running."), r.stdout + r.stderr)
        r = self.tool("zel-stop", "--kill", b)
        self.assertEqual(stand_in_processes(b), servers, r.stdout + r.stderr)
        r = self.tool("zel-status", c)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith(f"The server is running (pid {proc.pid})"), r.stdout)

        # C's records no longer name its master: B's tools still see it as
        # no process of B's (it runs for C by identity), hold nothing back
        # for it and leave it alone.
        with open(os.path.join(c, ".zel_master_pid"), "w"):
            pass
        for args in (("zel-status", b), ("zel-stop", "--purge", b), ("zel-stop", "--kill", b)):
            r = self.tool(*args)
            self.assertEqual(r.returncode, 3 if args[0] == "zel-status" else 0, (args, r.stdout + r.stderr))
            self.assertEqual(stand_in_processes(b), servers, (args, r.stdout + r.stderr))

    def test_scan_finds_the_root_under_another_name_in_another_mount_namespace(self):
        if os.geteuid() != 0 or not can("unshare", "-m", "--propagation", "private", "true"):
            self.skipTest("cannot make a private mount namespace here (needs root and unshare -m)")
        self.create()
        root = self.root
        elsewhere = os.path.join(self.base, "elsewhere")
        os.mkdir(elsewhere)
        # The root mounted at another path in the server's namespace, and the
        # server started there by that path; then its records are lost.
        proc = self.spawn(["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                           'mount --bind "$1" "$2" && cd "$2" && exec "$3" "$2"', "sh", root, elsewhere,
                           programs.STAND_IN], cwd=self.base)
        self.roots.append(elsewhere)
        self.assertTrue(wait_until(lambda: len(records_of(root)) == 2 and len(stand_in_processes(elsewhere)) == 4),
                        "the server did not start in its namespace")
        for record in records_of(root):
            os.unlink(record)

        r = self.tool("zel-status", root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"A master of the instance (pid {proc.pid}) runs without its records", r.stdout + r.stderr)

    def test_server_in_its_own_pid_namespace(self):
        """Its record says 1; the tools judge, stop and wait for it by its
        host ID, by the stop command alone and with --kill-after."""
        if os.geteuid() != 0 or not can("unshare", "-p", "-f", "--mount-proc", "true"):
            self.skipTest("cannot make a PID namespace here (needs root and unshare -p -f --mount-proc)")
        self.create()
        root = self.root
        for stop in (["--kill-after", "--timeout", "10"], ["--timeout", "10"]):
            with self.subTest(stop=stop):
                # The log of this server only, for stop_logged.
                open(os.path.join(root, "logs", "zel_master_app.log"), "w").close()
                holder = self.spawn(["unshare", "-p", "-f", "--mount-proc", "--", "sh", "-c",
                                     'cd "$1" && exec "$2" "$1"', "sh", root, programs.STAND_IN], cwd=self.base,
                                    log=os.path.join(root, "logs", "zel_master_app.log"))
                self.assertTrue(wait_until(lambda: len(records_of(root)) == 2 and len(stand_in_processes(root)) == 4),
                                "the server did not start in its PID namespace")
                with open(os.path.join(root, ".zel_master_pid")) as f:
                    self.assertEqual(int(f.read().split()[0]), 1)
                master = [pid for pid, name in stand_in_processes(root).items() if name == "zel_master_app"]
                self.assertEqual(len(master), 1)

                r = self.tool("zel-status", root)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(
                    r.stdout.startswith(f"The server is running (pid {master[0]}; pid 1 in its own PID namespace)"),
                    r.stdout)
                r = self.tool("zel-stop", root, *stop)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(stop_logged(root), "the stop command did not reach the server")
                self.assertTrue(wait_until(lambda: not stand_in_processes(root)), stand_in_processes(root))
                holder.wait(timeout=60)
                # The audit names the master the stop command went to by its host ID.
                with open(os.path.join(root, ".zel_audit")) as f:
                    end = json.loads(f.read().splitlines()[-1])
                self.assertIn((master[0], "stop command"), [(s["pid"], s["signal"]) for s in end["signals"]], end)


class HiddenProcessTest(EvidenceTestCase):
    """A caller who may write the instance but sees none of its server in
    /proc (a /proc mounted with hidepid=invisible)."""

    def test_hidden_server_is_never_taken_for_gone(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount /proc with hidepid and to act as another user")
        hidden_proc = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                       'mount -t proc -o hidepid=invisible proc /proc && exec "$@"', "sh"]
        if not can(*hidden_proc, "true"):
            self.skipTest("cannot mount a private /proc with hidepid=invisible here")
        self.start("hidden")
        root = self.root
        subprocess.run(["chmod", "-R", "o+rwX", root], check=True, timeout=60)
        os.chmod(self.base, 0o755)
        procs = stand_in_processes(root)
        records = records_of(root)
        prefix = [*hidden_proc, *as_user(OTHER_UID)]

        r = self.tool_in(self.base, "zel-status", root, prefix=prefix)
        self.assertNotIn("Another program answers", r.stdout)
        self.assertNotIn(r.returncode, (0, 3), r.stdout + r.stderr)
        self.assertIn("hidden", r.stdout + r.stderr)
        r = self.tool_in(self.base, "zel-stop", "--purge", root, prefix=prefix)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual((records_of(root), stand_in_processes(root)), (records, procs), r.stdout + r.stderr)


# A process named like the master that runs in its working folder: its
# main thread ends (pthread_exit) while another thread sleeps on.
ZOMBIE_LEADER = r"""
import ctypes, os, threading, time
libc = ctypes.CDLL(None)
libc.prctl(15, b"zel_master_app", 0, 0, 0)
threading.Thread(target=lambda: time.sleep(3600)).start()
libc.pthread_exit(None)
"""

class VanishingProcessTest(EvidenceTestCase):
    """Processes whose evidence in /proc is going or half gone."""

    def test_zombie_leader_with_a_live_thread_is_alive(self):
        self.create()
        proc = self.spawn([sys.executable, "-c", ZOMBIE_LEADER], cwd=self.root)
        self.assertTrue(wait_until(lambda: (proc_stat(proc.pid) or ("", ""))[1] == "Z"
                                   and len(os.listdir(f"/proc/{proc.pid}/task")) == 2),
                        "the leader did not end before its thread")
        time.sleep(0.05)
        self.write_master_record(proc.pid)
        records = records_of(self.root)

        r = self.tool("zel-status", self.root)
        self.assertNotEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn(f"pid {proc.pid}", r.stdout + r.stderr)
        r = self.tool("zel-stop", "--purge", self.root)
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(records_of(self.root), records, r.stdout + r.stderr)


# Thaws the file system argv[2] after argv[1] seconds.
WATCHDOG = "import os, sys, time; time.sleep(float(sys.argv[1])); os.execvp('fsfreeze', ['fsfreeze', '-u', sys.argv[2]])"


class HeldExit:
    """Holds a process on its way out, from the start of its exit (its
    command line and working folder already gone) until the test lets it
    end, by the one thing the kernel still does for it there: the last
    reference to a file system goes with the descriptors it leaves, and
    taking that file system down writes to a loop device whose image lies
    on a second file system, frozen meanwhile (fsfreeze). Needs root, loop
    devices and mkfs.ext4; every mount and loop device it makes goes when
    it is closed, and a watchdog it starts thaws the frozen file system
    after `limit` seconds whatever becomes of the test."""

    def __init__(self, limit=120):
        self.folder = tempfile.mkdtemp(prefix="zel-e2e-held-")
        self.outer = os.path.join(self.folder, "outer")
        self.inner = os.path.join(self.folder, "inner")
        self.mounted = []
        self.watchdog = None
        self.limit = limit

    def setup(self):
        """Mounts the two file systems; returns a descriptor of a file on
        the inner one, to hand to the process to hold. The inner one is
        detached at once: only that descriptor keeps it."""
        for folder, image, size in ((self.outer, os.path.join(self.folder, "outer.img"), "32M"),
                                    (self.inner, os.path.join(self.outer, "inner.img"), "8M")):
            os.mkdir(folder)
            subprocess.run(["truncate", "-s", size, image], check=True, timeout=60)
            subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, timeout=60, capture_output=True)
            subprocess.run(["mount", "-o", "loop", image, folder], check=True, timeout=60, capture_output=True)
            self.mounted.append(folder)
        fd = os.open(os.path.join(self.inner, "held"), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
        subprocess.run(["umount", "-l", self.inner], check=True, timeout=60)
        self.mounted.remove(self.inner)
        return fd

    def freeze(self):
        """From now on, a process that leaves the last descriptor of the
        inner file system is held in its exit."""
        # One process, ended by its PID: it sleeps, then becomes fsfreeze.
        self.watchdog = subprocess.Popen([sys.executable, "-c", WATCHDOG, str(self.limit), self.outer],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)
        subprocess.run(["fsfreeze", "-f", self.outer], check=True, timeout=60)

    def release(self):
        """Lets the held process end (once; later calls do nothing)."""
        if self.watchdog is not None:
            subprocess.run(["fsfreeze", "-u", self.outer], timeout=60, capture_output=True)
            self.watchdog.kill()
            self.watchdog.wait(timeout=60)
            self.watchdog = None

    def close(self):
        """Thaws, unmounts and removes what it made. The outer file system
        is busy until the held process has ended and the inner one's loop
        device has let go of its image, so its unmount is retried (bounded);
        a folder still mounted is never removed."""
        self.release()
        for folder in reversed(self.mounted):
            wait_until(lambda: subprocess.run(["umount", folder], timeout=60, capture_output=True).returncode == 0
                       or not os.path.ismount(folder), timeout=60, step=0.2)
        if not any(os.path.ismount(folder) for folder in self.mounted):
            shutil.rmtree(self.folder, ignore_errors=True)


def on_its_way_out(pid):
    """Whether `pid` is a process that has begun its exit (the kernel's
    mark) and is not yet a zombie, its command line and working folder
    already gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command_line = f.read()
    except OSError:
        return False
    fields = text[text.rfind(")") + 2:].split()
    try:
        os.readlink(f"/proc/{pid}/cwd")
        working_folder = True
    except OSError:
        working_folder = False
    return fields[0] != "Z" and int(fields[6]) & 0x4 != 0 and not command_line and not working_folder


class MidExitTest(EvidenceTestCase):
    """A crashed instance whose last process is caught on its way out: one
    of the master's children after the master was killed, or the master
    after its children were."""

    RELEASE_AFTER = 1.0  # seconds; shorter than the tools' wait for an exit

    def hold_one(self, held, last):
        """Starts the stand-in for the current root and ends its processes
        so that the last to end is held in its exit: "child" (the master is
        killed, its children end with it) or "master" (its children are
        killed first). Returns the held PID and the processes as they ran."""
        fd = held.setup()
        # The server's processes share its standard input, a file on the
        # inner file system: the last of them to end is held in its exit.
        with open(os.path.join(self.root, "logs", "zel_master_app.log"), "ab") as log:
            proc = subprocess.Popen([programs.STAND_IN, self.root], cwd=self.root, stdin=fd, stdout=log,
                                    stderr=log, start_new_session=True)
        os.close(fd)
        self.servers.append(proc)
        self.assertTrue(wait_until(lambda: len(records_of(self.root)) == 2 and len(stand_in_processes(self.root)) == 4),
                        "the stand-in server did not start")
        procs = stand_in_processes(self.root)
        self.assertEqual(procs.get(proc.pid), "zel_master_app", procs)
        if last == "master":
            children = [p for p in procs if p != proc.pid]
            for pid in children:
                os.kill(pid, signal.SIGKILL)
            # The master reaps them.
            self.assertTrue(wait_until(lambda: not any(alive(p) for p in children), timeout=30),
                            {p: proc_stat(p) for p in children})
        held.freeze()
        proc.kill()

        def caught():
            """The one process of the server held in its exit, once every
            other one has ended."""
            held_ones = [p for p in procs if on_its_way_out(p)]
            others = [p for p in procs if alive(p) and p not in held_ones]
            return held_ones[0] if len(held_ones) == 1 and not others else None

        self.assertTrue(wait_until(lambda: caught() is not None, timeout=30), {p: proc_stat(p) for p in procs})
        pid = caught()
        self.assertEqual(pid == proc.pid, last == "master", procs)
        return pid, procs

    def test_kill_waits_for_a_process_on_its_way_out(self):
        if os.geteuid() != 0 or not all(shutil.which(p) for p in ("mkfs.ext4", "fsfreeze", "losetup")):
            self.skipTest("needs root, mkfs.ext4, fsfreeze and loop devices to hold a process in its exit")
        for last in ("child", "master"):
            with self.subTest(held=last):
                self.use_root(last)
                self.create()
                held = HeldExit()
                self.addCleanup(held.close)
                # Released whatever fails, before the servers are ended.
                try:
                    self.check_kill_of_a_held_process(held, last)
                finally:
                    held.release()

    def check_kill_of_a_held_process(self, held, last):
        try:
            pid, procs = self.hold_one(held, last)
        except subprocess.SubprocessError as e:
            self.skipTest(f"cannot mount loop file systems here: {e}")
        records = records_of(self.root)
        self.assertEqual(len(records), 2)

        with self.subTest(step="while it is held, it is in doubt and the files stay"):
            r = self.tool("zel-stop", "--kill", self.root, "--timeout", "10")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn(f"(pid {pid})", r.stderr)
            self.assertIn("on its way out", r.stderr)
            self.assertEqual(records_of(self.root), records)
        self.assertTrue(on_its_way_out(pid), proc_stat(pid))

        # Released during the tool's wait, it is gone and the files go.
        timer = threading.Timer(self.RELEASE_AFTER, held.release)
        began = time.monotonic()
        timer.start()
        try:
            r = self.tool("zel-stop", "--kill", self.root, "--timeout", "10")
        finally:
            timer.cancel()
            timer.join(timeout=60)
        took = time.monotonic() - began
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1:],
                         ["No process of the instance was alive; deleted the files of its run."], r.stdout)
        self.assertEqual((records_of(self.root), self.socket_files()), ([], []))
        self.assertTrue(wait_until(lambda: not alive(pid)), proc_stat(pid))
        # It ended while the tool waited: the tool did not give its verdict
        # before the release.
        self.assertGreaterEqual(took, self.RELEASE_AFTER, r.stdout + r.stderr)


class StaleStartRecordTest(EvidenceTestCase):
    """A start record that names the live master's PID with another start."""

    def test_answer_outranks_a_stale_start_record(self):
        pid = self.start("stale")
        record = os.path.join(self.root, ".zel_master_start")
        with open(record) as f:
            boot, recorded_pid, ticks, rest = f.read().split(" ", 3)
        self.assertEqual(int(recorded_pid), pid)
        with open(record, "w") as f:
            f.write(f"{boot} {recorded_pid} {int(ticks) + 5} {rest}")
        procs = stand_in_processes(self.root)

        r = self.tool("zel-status", self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("its start record is stale", r.stdout)
        r = self.tool("zel-stop", "--kill", self.root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in procs)), r.stdout + r.stderr)
        self.assertEqual(records_of(self.root), [])

    def test_start_removes_a_stale_start_record(self):
        # A start whose server never answers writes no start record of its
        # own: the one left by an earlier run must not outlive it.
        self.create()
        record = os.path.join(self.root, ".zel_master_start")
        with open(record, "w") as f:
            f.write("left by a run that ended without the tools\n")
        r = self.tool("zel-start", self.root, "--test-fault", "close", "--timeout", "3")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(record), r.stdout + r.stderr)

    def test_hard_link_copy_proves_nothing(self):
        pid = self.start("original")
        original = self.root
        procs = stand_in_processes(original)
        copy = os.path.join(self.base, "copy")
        subprocess.run(["cp", "-al", original, copy], check=True, timeout=60)
        self.roots.append(copy)
        r = self.tool("zel-stop", "--kill", copy)
        self.assertEqual(stand_in_processes(original), procs, r.stdout + r.stderr)
        r = self.tool("zel-status", original)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"pid {pid}", r.stdout)

    def test_crafted_start_record_proves_nothing(self):
        # Another instance's records made to name A's live master, with a
        # start record copied from A's and fitted to the new folder and its
        # PID record in whatever form the tools write it.
        pid = self.start("a")
        a = self.root
        procs = stand_in_processes(a)
        self.use_root("b")
        self.create()
        b = self.root
        pid_record = os.path.join(b, ".zel_master_pid")
        with open(pid_record, "w") as f:
            f.write(f"{pid}\n")
        with open(os.path.join(a, ".zel_master_start")) as f:
            fields = f.read().split()
        folder, record = os.stat(b), os.stat(pid_record)
        if any(field.startswith("root=") for field in fields):
            fitted = [f"root={folder.st_dev}:{folder.st_ino}",
                      f"record={record.st_size}:{record.st_mtime_ns // 10**9}.{record.st_mtime_ns % 10**9}"]
        else:
            fitted = [f"{record.st_dev}:{record.st_ino}"]
        with open(os.path.join(b, ".zel_master_start"), "w") as f:
            f.write(" ".join(fields[:3] + fitted) + "\n")

        r = self.tool("zel-stop", "--kill", b)
        self.assertEqual(stand_in_processes(a), procs, r.stdout + r.stderr)
        r = self.tool("zel-status", a)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    programs.main()
