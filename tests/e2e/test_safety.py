#!/usr/bin/env python3
"""End-to-end tests of what the tools may do to a live server whose records
are damaged, backdated, written on another host, borrowed from another
instance or reached through a relative root, of a user who may not signal
the server, and of arguments that would smuggle a second command onto the
control channel.

Whatever the tools decide, they must never leave a live process of an
instance behind with the records that lead to it deleted, never signal a
process that is shown to be another instance's, and never pass one command
off as another. The checks look from outside: /proc, the instance's files,
the exit codes and the stand-in server's log.

Uses the fixtures of the package support (bounded subprocesses, stand-in
processes ended by PID, the subreaper).

    test_safety.py --bin-dir DIR [unittest arguments]
"""

import glob
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import programs  # noqa: E402
from support.cases import SafetyTestCase  # noqa: E402
from support.files import RECORDS, records_of, stop_logged  # noqa: E402
from support.processes import reap_orphans, stand_in_processes, wait_until  # noqa: E402
from support.users import as_user  # noqa: E402


def run_files(root):
    """The files a run leaves in `root` (records, PID files, socket files),
    links and folders at those names included."""
    found = records_of(root)
    for folder in ("run", ".zel_socket"):
        found += sorted(glob.glob(os.path.join(root, folder, "*")))
    return found


def masters(root):
    """The live stand-in masters of `root`."""
    return sorted(pid for pid, name in stand_in_processes(root).items() if name == "zel_master_app")


def logged_masters(root):
    """The PIDs of every stand-in master that wrote to the log of `root`:
    those that ran for it, however briefly."""
    try:
        with open(os.path.join(root, "logs", "zel_master_app.log"), errors="replace") as f:
            return sorted({int(pid) for pid in re.findall(r"^\S+ \S+ zel_master_app\[(\d+)\]:", f.read(), re.M)})
    except FileNotFoundError:
        return []


class RecordDamageTest(SafetyTestCase):
    """The instance's own live server behind records that are damaged,
    backdated or written on another host."""

    def damage(self, form, pid):
        path = os.path.join(self.root, ".zel_master_pid")
        os.unlink(path)
        if form == "empty":
            open(path, "w").close()
        elif form == "garbage":
            with open(path, "w") as f:
                f.write("master of none\n")
        elif form == "symlink":
            # Even a link to a file that holds the right PID is no record.
            target = os.path.join(self.base, f"pid-of-{os.path.basename(self.root)}")
            with open(target, "w") as f:
                f.write(f"{pid}\n")
            os.symlink(target, path)
        elif form == "fifo":
            os.mkfifo(path)
        elif form == "folder":
            os.mkdir(path)

    def assert_no_second_master(self, pid, r):
        """A start refused beside the live master `pid`: no other master
        lives, and none was even launched (one that dies at once on the
        HTTP address the first holds still shows in the log)."""
        self.assertEqual((r.returncode != 0, masters(self.root), logged_masters(self.root)),
                         (True, [pid], [pid]), r.stdout + r.stderr)

    def test_damaged_master_record(self):
        for form in ("empty", "garbage", "symlink", "fifo", "folder"):
            pid = self.start(form)
            self.damage(form, pid)
            with self.subTest(form=form, step="start beside the master"):
                r = self.tool("zel-start", self.root)
                self.assert_no_second_master(pid, r)
            with self.subTest(form=form, step="purge beside the master"):
                before = run_files(self.root)
                r = self.tool("zel-stop", self.root, "--purge")
                self.assertEqual((r.returncode != 0, run_files(self.root)), (True, before), r.stdout + r.stderr)
            with self.subTest(form=form, step="kill"):
                before = records_of(self.root)
                r = self.tool("zel-stop", self.root, "--kill")
                self.assert_nothing_orphaned(self.root, before, r)
            if pid not in stand_in_processes(self.root):
                continue
            # The master outlived the kill: the instance is still its.
            with self.subTest(form=form, step="purge after the kill"):
                before = run_files(self.root)
                r = self.tool("zel-stop", self.root, "--purge")
                self.assertEqual((r.returncode != 0, run_files(self.root)), (True, before), r.stdout + r.stderr)
            with self.subTest(form=form, step="start after the kill"):
                r = self.tool("zel-start", self.root)
                self.assert_no_second_master(pid, r)

    def test_backdated_records(self):
        # The records of a live server touched later to an earlier time: the
        # master and its workers now seem younger than the files naming them,
        # yet the master answers the ping with the recorded PID on the
        # recorded endpoint.
        for action in ("status", "purge", "kill", "stop"):
            with self.subTest(action=action):
                self.start(action)
                hour_ago = time.time() - 3600
                for path in [os.path.join(self.root, ".zel_master_pid")] + glob.glob(
                        os.path.join(self.root, "run", "*.pid")):
                    os.utime(path, (hour_ago, hour_ago))
                before = run_files(self.root)
                records = records_of(self.root)
                procs = stand_in_processes(self.root)
                if action == "status":
                    r = self.tool("zel-status", self.root)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                elif action == "purge":
                    r = self.tool("zel-stop", self.root, "--purge")
                    self.assertEqual((r.returncode != 0, run_files(self.root), stand_in_processes(self.root)),
                                     (True, before, procs), r.stdout + r.stderr)
                elif action == "kill":
                    r = self.tool("zel-stop", self.root, "--kill")
                    self.assert_nothing_orphaned(self.root, records, r)
                else:
                    r = self.tool("zel-stop", self.root)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertTrue(wait_until(lambda: not stand_in_processes(self.root), timeout=30),
                                    stand_in_processes(self.root))

    def test_foreign_host_record_beside_a_live_server(self):
        self.start("inst2")
        with open(os.path.join(self.root, ".zel_last_started"), "w") as f:
            f.write("host: elsewhere.invalid\narch: other64\nmac: 02:00:5e:00:00:01\n")
        records = records_of(self.root)
        procs = stand_in_processes(self.root)
        r = self.tool("zel-stop", self.root, "--purge")
        self.assertEqual((r.returncode != 0, records_of(self.root), stand_in_processes(self.root)),
                         (True, records, procs), r.stdout + r.stderr)


class PermissionTest(SafetyTestCase):
    """A user who may write the instance but may not signal its server."""

    OWNER, OTHER = 65534, 65533

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as two other users")
        super().setUp()
        os.chmod(self.base, 0o755)

    def test_kill_by_a_user_who_may_not_signal(self):
        os.mkdir(self.root)
        os.chown(self.root, self.OWNER, self.OWNER)
        for args in (["zel-create", self.root, "--http", f"127.0.0.1:{self.port}"], ["zel-start", self.root]):
            r = self.tool_in(self.base, *args, prefix=as_user(self.OWNER))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        procs = stand_in_processes(self.root)
        self.assertEqual(len(procs), 4)
        subprocess.run(["chmod", "-R", "o+rwX", self.root], check=True, timeout=60)
        records = records_of(self.root)
        self.assertEqual(len(records), 2)

        r = self.tool_in(self.base, "zel-stop", "--kill", self.root, prefix=as_user(self.OTHER))
        self.assertEqual((r.returncode, records_of(self.root), stand_in_processes(self.root)),
                         (1, records, procs), r.stdout + r.stderr)
        self.assertRegex(r.stderr, r"(?i)permi|may not signal|cannot signal")

    def test_kill_after_by_a_user_who_may_not_signal(self):
        """The owner's master does not obey (it answers with a wrong process
        ID, or never): another user who may write the instance is sent no
        stop command and may not signal; --kill-after's last line names the
        master it could not signal, not a server that is not running."""
        for fault in ("wrong-pid", "never-answer"):
            with self.subTest(fault=fault):
                self.use_root(fault)
                os.mkdir(self.root)
                os.chown(self.root, self.OWNER, self.OWNER)
                r = self.tool_in(self.base, "zel-create", self.root, "--http", f"127.0.0.1:{self.port}",
                                 prefix=as_user(self.OWNER))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                with open(os.path.join(self.root, "logs", "zel_master_app.log"), "ab") as log:
                    proc = subprocess.Popen([*as_user(self.OWNER), programs.STAND_IN, self.root, "--fault", fault],
                                            cwd=self.root, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
                self.servers.append(proc)
                self.assertTrue(wait_until(lambda: len(records_of(self.root)) == 2
                                           and len(stand_in_processes(self.root)) == 4),
                                "the owner's server did not write its records")
                procs = stand_in_processes(self.root)
                self.assertEqual(procs.get(proc.pid), "zel_master_app", procs)
                subprocess.run(["chmod", "-R", "o+rwX", self.root], check=True, timeout=60)
                records = records_of(self.root)

                r = self.tool_in(self.base, "zel-stop", self.root, "--kill-after", "--timeout", "4",
                                 prefix=as_user(self.OTHER))
                said = r.stdout + r.stderr
                self.assertEqual(r.returncode, 1, said)
                self.assertNotIn("Not running", said)
                self.assertRegex(r.stderr.splitlines()[-1],
                                 rf"^No stop command sent \(The server \(pid {proc.pid}\) runs but does not answer "
                                 rf"properly: .*\); after [0-9.]+ s: nothing killed; the master \(pid {proc.pid}\) "
                                 rf"was not signalled \(this user may not signal it: it runs as "
                                 rf".*\(uid {self.OWNER}\); that user or root can\), nor 3 other processes of the "
                                 rf"instance\. The files of the run are kept .* "
                                 rf"Run the tool as the user the processes run as, or as root\.$")
                self.assertEqual((stand_in_processes(self.root), records_of(self.root)), (procs, records), said)
                self.assertIsNone(proc.poll(), "the master did not live on")
                proc.kill()
                proc.wait(timeout=60)


class BorrowedRecordsTest(SafetyTestCase):
    """Processes of one instance reached through another instance's folder:
    a relative root argument, a copied instance, copied records."""

    def test_relative_root_argument(self):
        self.use_root("a")
        self.create()
        a = self.root
        self.use_root("b")
        self.create()
        b = self.root
        # B's server given its root as ".", as started from inside B.
        self.serve(".")
        for name in RECORDS:
            shutil.copy2(os.path.join(b, name), os.path.join(a, name))
        procs = stand_in_processes(b)
        records = records_of(b)

        with self.subTest(step="status of B from inside A"):
            r = self.tool_in(a, "zel-status", b, "--explain")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with self.subTest(step="kill of A from inside A"):
            # A's records name B's master; its "." is B, not the tool's
            # working folder.
            r = self.tool_in(a, "zel-stop", "--kill", a)
            self.assertEqual((stand_in_processes(b), records_of(b)), (procs, records), r.stdout + r.stderr)

    def test_records_copied_in_during_a_start(self):
        """Another instance's records copied into B while B's server starts
        (one that has not written its own yet): zel-start B fails and ends
        what it launched, B's start record names nobody, and A's master is
        untouched and still A's."""
        a_master = self.start("a")
        a = self.root
        a_procs = stand_in_processes(a)
        self.use_root("b")
        self.create()
        b = self.root
        # A server program that is slow to write its records.
        script = os.path.join(self.base, "slow-server.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexec sleep 30\n")
        os.chmod(script, 0o755)
        config = os.path.join(b, "config", "main_config")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("</control>", f"  <server-program>{script}</server-program>\n  </control>"))
        tool = subprocess.Popen([os.path.join(programs.BIN_DIR, "zel-start"), b, "--timeout", "20"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)
        try:
            audit = os.path.join(b, ".zel_audit")

            def launched_pid():
                if not os.path.exists(audit):
                    return None
                with open(audit) as f:
                    events = [json.loads(line) for line in f]
                return next((e["launched"] for e in events if e.get("launched")), None)

            self.assertTrue(wait_until(lambda: launched_pid() is not None, timeout=30))
            launched = launched_pid()
            for name in RECORDS:
                shutil.copy2(os.path.join(a, name), os.path.join(b, name))
            out, err = tool.communicate(timeout=60)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait(timeout=30)
        self.assertEqual(tool.returncode, 1, out + err)
        self.assertNotIn("Server started", out)
        self.assertIn(f"they name process {a_master}, which answers, but this run launched process {launched}",
                      err)
        self.assertFalse(os.path.exists(os.path.join(b, ".zel_master_start")))
        self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{launched}"), timeout=30))
        self.assertEqual(stand_in_processes(a), a_procs)
        r = self.tool("zel-status", a)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_stop_command_only_on_the_endpoints_address(self):
        """A record that names another address with the port the instance's
        master listens on: the peer there accepts and stays silent, and it
        never gets the stop command; the ladder kills the master instead."""
        self.use_root("silent")
        self.create()
        self.tool("zel-start", self.root, "--test-fault", "never-answer", "--keep", "--timeout", "3")
        master = self.master_pid()
        record = os.path.join(self.root, ".zel_control_endpoint")
        with open(record) as f:
            host, port = f.read().strip().rsplit(":", 1)
        self.assertEqual(host, "127.0.0.1")
        peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(peer.close)
        try:
            peer.bind(("127.0.0.2", int(port)))
        except OSError as e:
            self.skipTest(f"cannot listen on 127.0.0.2:{port}: {e}")
        peer.listen(4)
        peer.settimeout(30)
        received = []

        def serve():
            try:
                while True:
                    conn, _ = peer.accept()
                    conn.settimeout(5)
                    try:
                        while True:
                            data = conn.recv(4096)
                            if not data:
                                break
                            received.append(data)
                    except OSError:
                        pass
                    finally:
                        conn.close()
            except OSError:
                return

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        with open(record, "w") as f:
            f.write(f"127.0.0.2:{port}\n")
        r = self.tool("zel-stop", self.root, "--kill-after", "--timeout", "2")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(b"stop", b"".join(received))
        self.assertIn(f"Killed the master (pid {master})", r.stdout)
        self.assertNotIn(master, stand_in_processes(self.root))

    def consumer(self):
        """controller_kill.cpp built, as a program outside the project would
        build it, against the build tree installed into a temporary prefix."""
        build = programs.BIN_DIR
        while not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            parent = os.path.dirname(build)
            self.assertNotEqual(parent, build, f"no build tree above {programs.BIN_DIR}")
            build = parent
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^([A-Za-z_]+):[A-Z]+=(.*)$", f.read(), re.M))
        work = tempfile.mkdtemp(prefix="zel-e2e-consumer-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True,
                       timeout=120)
        pc = glob.glob(os.path.join(prefix, "**", "qozel_instance.pc"), recursive=True)
        self.assertEqual(len(pc), 1, pc)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc[0]))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "qozel_instance"], env=env, check=True,
                               capture_output=True, text=True, timeout=60).stdout.split()
        if cache.get("QOZEL_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            flags.append("-fsanitize=address,undefined")
        program = os.path.join(work, "controller_kill")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "controller_kill.cpp")
        r = subprocess.run([cache.get("CMAKE_CXX_COMPILER", "c++"), "-std=c++17", source, "-o", program, *flags],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        libdir = os.path.dirname(glob.glob(os.path.join(prefix, "**", "libqozel_instance.so"), recursive=True)[0])
        return program, libdir

    def test_copied_instance(self):
        for i, how in enumerate(("Controller.kill()", "zel-stop --kill --force")):
            with self.subTest(how=how):
                self.start(f"a{i}")
                original = self.root
                procs = stand_in_processes(original)
                copy = os.path.join(self.base, f"copy{i}")
                subprocess.run(["cp", "-a", original, copy], check=True, timeout=60)
                self.roots.append(copy)
                if how == "zel-stop --kill --force":
                    r = self.tool("zel-stop", copy, "--kill", "--force")
                else:
                    program, libdir = self.consumer()
                    r = subprocess.run([program, copy], capture_output=True, text=True, timeout=60,
                                       stdin=subprocess.DEVNULL, env=dict(os.environ, LD_LIBRARY_PATH=libdir))
                    reap_orphans()
                status = self.tool("zel-status", original)
                self.assertEqual((stand_in_processes(original), status.returncode), (procs, 0),
                                 r.stdout + r.stderr)

    def test_records_of_another_instance(self):
        self.start("a")
        a = self.root
        procs = stand_in_processes(a)
        self.use_root("b")
        self.create()
        for name in RECORDS:
            shutil.copy2(os.path.join(a, name), os.path.join(self.root, name))
        r = self.tool("zel-ctl", self.root, "statistics")
        self.assertEqual((r.returncode != 0, stand_in_processes(a)), (True, procs), r.stdout + r.stderr)


    def test_kill_after_never_stops_the_server_a_borrowed_endpoint_names(self):
        # B's own master is wedged (it accepts and never answers) and B's
        # endpoint record was copied from A: the stop command of B's
        # --kill-after must not reach A's server, whether A answers (with
        # its own PID, not B's) or is silent too.
        for a_fault in ("none", "never-answer"):
            with self.subTest(a=a_fault):
                self.use_root(f"a-{a_fault}")
                self.create()
                a = self.root
                r = self.tool("zel-start", a, "--test-fault", a_fault, "--keep", "--timeout", "3")
                self.assertTrue(wait_until(lambda: len(stand_in_processes(a)) == 4), r.stdout + r.stderr)
                procs = stand_in_processes(a)
                self.use_root(f"b-{a_fault}")
                self.create()
                b = self.root
                self.tool("zel-start", b, "--test-fault", "never-answer", "--keep", "--timeout", "3")
                self.assertTrue(wait_until(lambda: len(stand_in_processes(b)) == 4))
                shutil.copy2(os.path.join(a, ".zel_control_endpoint"), os.path.join(b, ".zel_control_endpoint"))
                r = self.tool("zel-stop", b, "--kill-after", "--timeout", "4")
                self.assertEqual((stand_in_processes(a), stop_logged(a)), (procs, False), r.stdout + r.stderr)
                # B's own processes are still B's to end, by signal.
                self.assertTrue(wait_until(lambda: not stand_in_processes(b)), r.stdout + r.stderr)


class ProtocolInjectionTest(SafetyTestCase):
    """Arguments with a line feed or a carriage return are refused, so that
    nothing else reaches the server than the command asked for."""

    def test_line_breaks_in_arguments(self):
        cases = [("statistics", "x\nstop"), ("statistics", "x\rstop"), ("profile", "on", "a\rb"),
                 ("profile", "on", "a\nstop")]
        for i, args in enumerate(cases):
            with self.subTest(args=args):
                self.start(f"inst{i}")
                r = self.tool("zel-ctl", self.root, *args)
                status = self.tool("zel-status", self.root)
                self.assertEqual((r.returncode != 0, bool(r.stderr.strip()), status.returncode,
                                  stop_logged(self.root)),
                                 (True, True, 0, False), r.stdout + r.stderr)


class Locker:
    """A process of the test that holds a record lock on the lock file of
    `root` (shared or exclusive, no pending word), until it is ended."""

    CODE = ("import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX if sys.argv[2] == 'write' else fcntl.LOCK_SH)\n"
            "print('locked', flush=True)\n"
            "time.sleep(600)\n")

    def __init__(self, root, access):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE, os.path.join(root, ".zel_lock"), access],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        assert self.proc.stdout.readline().strip() == "locked"

    def end(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class FairnessTest(SafetyTestCase):
    """Readers do not keep a recovery out, a busy report names who holds the
    lock, and each tool's deadline is spent on its action, not on evidence."""

    def test_readers_do_not_starve_a_kill(self):
        # Three overlapping loops of a reader that holds the shared lock for
        # its whole 3-second wait on a server that never answers.
        self.use_root("inst")
        self.create()
        stop = threading.Event()

        def reader_loop():
            while not stop.is_set():
                self.tool("zel-ctl", self.root, "statistics", "--timeout", "3")

        def start_wedged():
            self.tool("zel-start", self.root, "--test-fault", "never-answer", "--keep", "--timeout", "3")
            self.assertTrue(wait_until(lambda: len(stand_in_processes(self.root)) == 4))

        readers = [threading.Thread(target=reader_loop) for _ in range(3)]
        try:
            start_wedged()
            for reader in readers:
                reader.start()
                time.sleep(1)
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    if attempt:
                        start_wedged()
                        time.sleep(3.5)  # the readers are all in their long wait again
                    r = self.tool("zel-stop", self.root, "--kill", "--timeout", "30")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        finally:
            stop.set()
            for reader in readers:
                reader.join(timeout=120)

    def test_busy_report_names_every_holder(self):
        self.start("inst")
        # Readers in the way are told from an operation under way.
        cases = (("read", "reads", "The instance is being read (by process {pid} and maybe others); "
                                   "the exclusive lock was not had in time."),
                 ("write", "writes", "Another operation is already pending."))
        for access, words, message in cases:
            with self.subTest(access=access):
                locker = Locker(self.root, access)
                try:
                    r = self.tool("zel-stop", self.root, "--timeout", "2")
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn(message.format(pid=locker.proc.pid), r.stderr)
                    self.assertNotIn("pending" if access == "read" else "being read", r.stderr)
                    self.assertIn(f"Held by: process {locker.proc.pid} {words}.", r.stderr)
                finally:
                    locker.end()

    def test_evidence_gets_a_bounded_share_of_the_deadline(self):
        # The HTTP address leads to a peer that accepts and never answers.
        self.start("inst")
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        try:
            config = os.path.join(self.root, "config", "main_config")
            with open(config) as f:
                text = f.read()
            with open(config, "w") as f:
                f.write(text.replace(f'port="{self.port}"', f'port="{silent.getsockname()[1]}"'))
            r = self.tool("zel-stop", self.root, "--timeout", "2")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
            # A silent peer holds zel-which no longer than its deadline.
            begun = time.monotonic()
            r = self.tool("zel-which", self.root, "--timeout", "1")
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertLess(time.monotonic() - begun, 1 + 5)
        finally:
            silent.close()

    def test_no_time_to_ask_never_calls_for_a_kill(self):
        self.start("inst")
        for timeout in ("0", "0.001"):
            with self.subTest(timeout=timeout):
                r = self.tool("zel-status", self.root, "--timeout", timeout, "--json")
                values = json.loads(r.stdout)["values"]
                self.assertEqual(values["state"], "unknown", r.stdout)
                self.assertNotIn("--kill", values["remedy"])
        self.assertEqual(self.tool("zel-status", self.root).returncode, 0)

    def test_kill_after_asks_first_and_tells_the_real_cause(self):
        # A server that closes every connection: the stop command gets no
        # answer, and the last line says so with the time it took.
        self.use_root("closing")
        self.create()
        self.tool("zel-start", self.root, "--test-fault", "close", "--keep", "--timeout", "3")
        self.assertTrue(wait_until(lambda: len(stand_in_processes(self.root)) == 4))
        r = self.tool("zel-stop", self.root, "--kill-after", "--timeout", "4")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1], r"^The stop command got no answer \(.+\) after [0-9.]+ s: killed ")
        # A running folder moved away: its server still answers, and is
        # asked to stop before anything is killed.
        self.start("moving")
        moved = os.path.join(self.base, "moved")
        os.rename(self.root, moved)
        self.roots.append(moved)
        r = self.tool("zel-stop", moved, "--kill-after", "--timeout", "10")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("Stopped by the stop command"), r.stdout)
        self.assertTrue(stop_logged(moved))


if __name__ == "__main__":
    programs.main()
