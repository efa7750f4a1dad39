"""The test case bases of the end-to-end tests: each test gets a fresh
temporary folder with its instance roots, runs the tools under a timeout,
and has every stand-in process left for its roots ended by PID
afterwards."""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from support import programs
from support.files import records_of
from support.processes import reap_orphans, stand_in_processes, wait_until
from support.users import AS_OWNER

# The beginning of the names of the master's local socket files.
SOCKET_PREFIX = "vornell-tav-local-socket."


def free_port():
    """A port that is free now, chosen below the system's ephemeral range so
    that the control sockets and connections the system numbers itself (in
    this and concurrently running tests) cannot take it before the stand-in
    server binds it."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port in 20000-31999")


class ToolTestCase(unittest.TestCase):
    """A fresh temporary folder per test; stand-in processes left for that
    folder are ended by PID afterwards."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zel-e2e-")
        self.roots = []
        self.use_root("inst")

    def use_root(self, name):
        """Makes the instance root base/NAME (with a fresh HTTP port) the
        current one."""
        self.root = os.path.join(self.base, name)
        self.roots.append(self.root)
        self.port = free_port()

    def tearDown(self):
        try:
            for root in self.roots:
                self.end_processes(stand_in_processes(root))
            for root in self.roots:
                self.assert_clean_server_log(root)
        finally:
            shutil.rmtree(self.base, ignore_errors=True)

    def assert_clean_server_log(self, root):
        """The detached server's output holds no sanitizer report (in a
        sanitizer build nothing else would notice one)."""
        log = os.path.join(root, "logs", "zel_master_app.log")
        if not os.path.exists(log):
            return
        with open(log, errors="replace") as f:
            text = f.read()
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
            self.assertNotIn(marker, text, log)

    def end_processes(self, pids):
        for pid in sorted(pids, key=lambda p: pids[p] != "zel_master_app"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not any(set(pids) & set(stand_in_processes(r)) for r in self.roots),
                   timeout=60)

    def tool(self, name, *args, timeout=60, cwd=None):
        # Output that is not UTF-8 (a root's bytes printed as they are) is
        # kept as lone surrogates, which give the bytes back.
        result = subprocess.run([os.path.join(programs.BIN_DIR, name), *args], capture_output=True,
                                text=True, errors="surrogateescape", timeout=timeout,
                                stdin=subprocess.DEVNULL, cwd=cwd)
        reap_orphans()
        return programs.finished(result)

    def create(self, *extra):
        r = self.tool("zel-create", self.root, "--http", f"127.0.0.1:{self.port}", *extra)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def info(self):
        r = self.tool("zel-info", self.root, "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["values"]

    def records(self):
        info = self.info()
        return [p for p in (info["control_endpoint_file"], info["master_pid_file"])
                if os.path.lexists(p)]

    def socket_files(self):
        folder = os.path.join(self.root, ".zel_socket")
        if not os.path.isdir(folder):
            return []
        return [n for n in os.listdir(folder) if n.startswith(SOCKET_PREFIX)]

    def master_pid(self):
        with open(self.info()["master_pid_file"]) as f:
            return int(f.read().split()[0])

    def assert_cleaned_up(self):
        """Not running, no record or socket file, no stand-in process."""
        r = self.tool("zel-status", self.root)
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "The server is not running.")
        self.assertEqual(self.records(), [])
        self.assertEqual(self.socket_files(), [])
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)),
                        stand_in_processes(self.root))


class ServedTestCase(ToolTestCase):
    """Stand-in servers a test runs by hand (in self.servers) are ended and
    reaped by their PID afterwards."""

    def setUp(self):
        super().setUp()
        self.servers = []

    def tearDown(self):
        for proc in self.servers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        super().tearDown()


class AccessTestCase(ToolTestCase):
    """Tools run as root and as the service user (users.OWNER) on
    instances that user can reach; skipped unless run as root."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as root and as another user")
        super().setUp()
        # User 65534 must reach the instances below the temporary folder.
        os.chmod(self.base, 0o755)

    def tool_as(self, uid, name, *args, timeout=60):
        """Runs a tool as root (uid 0) or as user 65534."""
        prefix = [] if uid == 0 else AS_OWNER
        result = subprocess.run(prefix + [os.path.join(programs.BIN_DIR, name), *args],
                                capture_output=True, text=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        reap_orphans()
        return programs.finished(result)

    def assert_ok(self, r, code=0):
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)


class SafetyTestCase(ServedTestCase):
    """Live servers of several instances started by the tools or by hand,
    and the tools run from any working folder or as another user."""

    maxDiff = None

    def tool_in(self, cwd, name, *args, prefix=(), timeout=60):
        """A tool run from the working folder `cwd` (and through `prefix`)."""
        result = subprocess.run([*prefix, os.path.join(programs.BIN_DIR, name), *args], cwd=cwd,
                                capture_output=True, text=True, errors="surrogateescape", timeout=timeout,
                                stdin=subprocess.DEVNULL)
        reap_orphans()
        return programs.finished(result)

    def start(self, name):
        """A new instance base/NAME, started with zel-start: the current root.
        Returns its master's PID."""
        self.use_root(name)
        self.create()
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(stand_in_processes(self.root)), 4)
        return self.master_pid()

    def serve(self, root_arg):
        """Runs the stand-in for the current root by hand as test_tools.py's
        RecoveryTest.serve does, with `root_arg` as the root it is given;
        waits for its records."""
        log = open(os.path.join(self.root, "logs", "zel_master_app.log"), "ab")
        proc = subprocess.Popen([programs.STAND_IN, root_arg],
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        log.close()
        self.servers.append(proc)
        self.assertTrue(wait_until(lambda: len(self.records()) == 2 and self.master_pid() == proc.pid
                                   and len(stand_in_processes(self.root)) == 4),
                        "the stand-in server did not write its records")
        return proc.pid

    def assert_nothing_orphaned(self, root, before, r):
        """Either no process of `root` is left, or every record in `before`
        (what was there before `r`) is still there: never records gone while
        a process they lead to lives."""
        def settled():
            return not stand_in_processes(root) or all(os.path.lexists(p) for p in before)
        self.assertTrue(wait_until(settled, timeout=10),
                        f"processes {stand_in_processes(root)} live on with the records "
                        f"{sorted(set(before) - set(records_of(root)))} deleted; the tool said "
                        f"(exit {r.returncode}): {r.stdout + r.stderr!r}")
