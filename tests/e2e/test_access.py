#!/usr/bin/env python3
"""End-to-end tests of who may use an instance and what the tools say about
its files: root's tools on an instance of a service user (user 65534), a
user who may only read an instance, a read-only mount, and configuration
faults named by file and line or by element.

Shares the fixtures of test_tools.py (bounded subprocesses, stand-in
processes ended by PID). Tools run as user 65534 through setpriv.

    test_access.py --bin-dir DIR [unittest arguments]
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_tools  # noqa: E402
from test_tools import ToolTestCase, reap_orphans, stand_in_processes, wait_until  # noqa: E402

OWNER = 65534
AS_OWNER = ["setpriv", f"--reuid={OWNER}", f"--regid={OWNER}", "--clear-groups", "--"]


def owners_other_than(root, uid):
    """Every file and folder at or below `root` whose owner is not `uid`."""
    wrong = []
    for folder, dirs, files in os.walk(root):
        for name in [None] + dirs + files:
            path = folder if name is None else os.path.join(folder, name)
            st = os.lstat(path)
            if st.st_uid != uid or st.st_gid != uid:
                wrong.append(f"{path} ({st.st_uid}:{st.st_gid})")
    return wrong


class AccessTestCase(ToolTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as root and as another user")
        super().setUp()
        # User 65534 must reach the instances below the temporary folder.
        os.chmod(self.base, 0o755)

    def tool_as(self, uid, name, *args, timeout=60):
        """Runs a tool as root (uid 0) or as user 65534."""
        prefix = [] if uid == 0 else AS_OWNER
        result = subprocess.run(prefix + [os.path.join(test_tools.BIN_DIR, name), *args],
                                capture_output=True, text=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        reap_orphans()
        return result

    def assert_ok(self, r, code=0):
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)


class OwnershipTest(AccessTestCase):
    """Root helps with an instance of its service user and leaves nothing
    behind that this user cannot use."""

    def test_root_tools_leave_the_owner_in_charge(self):
        os.mkdir(self.root)
        os.chown(self.root, OWNER, OWNER)
        self.assert_ok(self.tool_as(OWNER, "zel-create", self.root, "--http", f"127.0.0.1:{self.port}"))
        os.unlink(os.path.join(self.root, ".zel_lock"))

        # Root's tools: info (which creates the lock file), status, start,
        # status, stop; start again and --kill.
        self.assert_ok(self.tool_as(0, "zel-info", self.root))
        self.assert_ok(self.tool_as(0, "zel-status", self.root), 3)
        self.assertEqual(os.lstat(os.path.join(self.root, ".zel_lock")).st_uid, OWNER)
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        self.assert_ok(self.tool_as(0, "zel-status", self.root))
        self.assertEqual(owners_other_than(self.root, OWNER), [])
        self.assert_ok(self.tool_as(0, "zel-stop", self.root))
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        self.assert_ok(self.tool_as(0, "zel-stop", "--kill", self.root))
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))

        # A root tool killed while it holds the exclusive lock: a start
        # waiting for a server that never answers.
        pending = os.path.join(self.root, ".zel_pending")
        records = [os.path.join(self.root, name) for name in (".zel_master_pid", ".zel_control_endpoint")]
        starter = subprocess.Popen(
            [os.path.join(test_tools.BIN_DIR, "zel-start"), self.root, "--timeout", "120",
             "--test-fault", "never-answer"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Killed once the server it started has written its records.
            self.assertTrue(wait_until(lambda: os.path.exists(pending) and all(map(os.path.exists, records)),
                                       timeout=60))
        finally:
            starter.send_signal(signal.SIGKILL)
            starter.wait(timeout=30)
        self.assertTrue(os.path.exists(pending), "the killed tool leaves its pending file")
        self.assertEqual(owners_other_than(self.root, OWNER), [])
        # Root cleans up the server the killed start left.
        self.assert_ok(self.tool_as(0, "zel-stop", "--kill", self.root))
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        self.assertEqual(owners_other_than(self.root, OWNER), [])

        # The owner's own start, status and stop all work afterwards.
        r = self.tool_as(OWNER, "zel-start", self.root)
        self.assert_ok(r)
        self.assertIn("Server started", r.stdout)
        self.assert_ok(self.tool_as(OWNER, "zel-status", self.root))
        self.assert_ok(self.tool_as(OWNER, "zel-stop", self.root))
        self.assert_ok(self.tool_as(OWNER, "zel-status", self.root), 3)
        self.assertFalse(os.path.exists(pending))


class ReadOnlyTest(AccessTestCase):
    """status, info, which and ctl work where the user may only read; start
    and stop fail naming the file that refused them."""

    def check_read_only_use(self, uid, root, reason):
        lock = os.path.join(root, ".zel_lock")
        r = self.tool_as(uid, "zel-status", root)
        self.assert_ok(r)
        self.assertIn("The server is running", r.stdout)
        r = self.tool_as(uid, "zel-info", "-v", root)
        self.assert_ok(r)
        self.assertIn(f"Shared lock taken on {lock}, opened for reading only", r.stderr)
        r = self.tool_as(uid, "zel-which", root)
        self.assert_ok(r)
        self.assertEqual(r.stdout.strip(), self.root)
        r = self.tool_as(uid, "zel-ctl", root, "statistics")
        self.assert_ok(r)
        self.assertEqual(r.stdout.split("\n")[0], "status 0")
        for args in (["zel-start"], ["zel-stop"], ["zel-stop", "--kill"]):
            r = self.tool_as(uid, *args, root)
            self.assertEqual((r.returncode, r.stderr.strip()), (1, f"{lock}: {reason}"), args)

    def test_user_who_may_only_read(self):
        self.create()
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        self.check_read_only_use(OWNER, self.root, "Permission denied")

        # Without a lock file, and none can be made: on without the lock,
        # said under -v, and nothing is created.
        os.unlink(os.path.join(self.root, ".zel_lock"))
        r = self.tool_as(OWNER, "zel-info", "-v", self.root)
        self.assert_ok(r)
        self.assertIn(f"Going on without the instance lock: {self.root}/.zel_lock is absent and cannot "
                      "be created (Permission denied)", r.stderr)
        self.assert_ok(self.tool_as(OWNER, "zel-status", self.root))
        r = self.tool_as(OWNER, "zel-stop", self.root)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, f"{self.root}/.zel_lock: Permission denied"))
        self.assertFalse(os.path.lexists(os.path.join(self.root, ".zel_lock")))
        self.assert_ok(self.tool_as(0, "zel-stop", self.root))

    def test_read_only_mount(self):
        self.create()
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        view = os.path.join(self.base, "view")
        os.mkdir(view)
        steps = [["mount", "--bind", self.root, view], ["mount", "-o", "remount,bind,ro", view]]
        for i, step in enumerate(steps):
            r = subprocess.run(step, capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                if i:
                    subprocess.run(["umount", view], timeout=60)
                self.assert_ok(self.tool_as(0, "zel-stop", self.root))
                print(f"\nread-only mount refused here ({' '.join(step)}: {r.stderr.strip()}); "
                      "that case is skipped", file=sys.stderr)
                self.skipTest(f"{' '.join(step)} refused: {r.stderr.strip()}")
        try:
            # Root itself may not write a read-only mount.
            self.check_read_only_use(0, view, "Read-only file system")
        finally:
            subprocess.run(["umount", view], timeout=60)
        self.assert_ok(self.tool_as(0, "zel-stop", self.root))


class ConfigFaultTest(AccessTestCase):
    """Each fault of the main configuration is reported with its file and
    line and column, or with the element or key and the file."""

    def config(self):
        return os.path.join(self.root, "config", "main_config")

    def write_config(self, text):
        with open(self.config(), "w") as f:
            f.write(text)

    def failure(self):
        r = self.tool_as(0, "zel-info", self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        return r.stderr.strip()

    def test_faults_name_their_place(self):
        self.create()
        self.write_config("<main-config>\n  <log>\n    <severity>info</severity>\n")
        self.assertEqual(self.failure(), f"{self.config()}:4:1: input ended before all started tags "
                                         "were ended; last tag started is 'log'")
        self.write_config("<main-config>\n  <http><instance host='127.0.0.1' port='abc'/></http>\n"
                          "</main-config>\n")
        message = self.failure()
        self.assertTrue(message.startswith("bad value '127.0.0.1:abc' for the host and port attributes "
                                           "of element <instance> in <http>: "), message)
        self.assertIn(f"(in file '{self.config()}')", message)
        os.unlink(self.config())
        self.assertEqual(self.failure(), f"{self.config()}: No such file or directory")
        os.mkdir(self.config())
        self.assertEqual(self.failure(), f"{self.config()}: cannot open it as a document: "
                                         "not a regular file")

        self.use_root("legacy")
        self.create("--legacy")
        with open(self.config(), "a") as f:
            f.write("--pid-folder run\n")
        self.assertEqual(self.failure(), "unknown key '--pid-folder' with value 'run' "
                                         f"(in file '{self.config()}'): unknown option")


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin-dir":
        sys.exit("usage: test_access.py --bin-dir DIR [unittest arguments]")
    test_tools.BIN_DIR = os.path.abspath(args[1])
    test_tools.make_subreaper()
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)


if __name__ == "__main__":
    main()
