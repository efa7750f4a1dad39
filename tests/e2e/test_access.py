#!/usr/bin/env python3
"""End-to-end tests of who may use an instance and what the tools say about
its files: root's tools on an instance of a service user (user 65534), a
user who may only read an instance, a read-only mount, and configuration
faults named by file and line or by element.

Uses the fixtures of the package support (bounded subprocesses, stand-in
processes ended by PID). Tools run as user 65534 through setpriv.

    test_access.py --bin-dir DIR [unittest arguments]
"""

import errno
import os
import pwd
import glob
import json
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import programs  # noqa: E402
from support.cases import AccessTestCase  # noqa: E402
from support.processes import stand_in_processes, wait_until  # noqa: E402
from support.users import AS_OWNER, OWNER, owners_other_than  # noqa: E402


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
            [os.path.join(programs.BIN_DIR, "zel-start"), self.root, "--timeout", "120",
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


class ActAsOwnerTest(AccessTestCase):
    """Root's tools on an instance of another user act as that user: what
    the owner configures or plants in the instance reaches only what the
    owner may reach."""

    def setUp(self):
        super().setUp()
        entry = pwd.getpwuid(OWNER)
        self.acting = f"acting as user {entry.pw_name} (uid {OWNER}, gid {entry.pw_gid}), the owner of "

    def make_owned(self):
        """An instance at the current root made by its owner, user 65534."""
        os.mkdir(self.root)
        os.chown(self.root, OWNER, OWNER)
        self.assert_ok(self.tool_as(OWNER, "zel-create", self.root, "--http", f"127.0.0.1:{self.port}"))

    def edit_config(self, old, new):
        config = os.path.join(self.root, "config", "main_config")
        with open(config) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(config, "w") as f:
            f.write(text.replace(old, new))

    def plant_link(self, path, target):
        """A link the owner made at `path`."""
        os.symlink(target, path)
        os.lchown(path, OWNER, OWNER)

    def outside_folder(self, name):
        """A folder of root's outside the instance, with a file in it."""
        folder = os.path.join(self.base, name)
        os.mkdir(folder, 0o755)
        with open(os.path.join(folder, "keep"), "w") as f:
            f.write("root's\n")
        return folder

    def test_a_kill_that_cannot_delete_says_what_it_did(self):
        """On a root the owner may not change (0555), root's kill signals
        every process as the owner, then fails to delete: the JSON, the text
        and the audit still say what was signalled and what went (the socket
        files, in a folder the owner may change), and that the records stay."""
        self.make_owned()
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        processes = stand_in_processes(self.root)
        self.assertEqual(len(processes), 4, processes)
        os.chmod(self.root, 0o555)
        r = self.tool_as(0, "zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root), timeout=30))
        killed = [line for line in r.stdout.splitlines() if line.startswith("Killed ")]
        # The workers and the logger die with their master and may be gone
        # before their own signal; the master is always killed.
        self.assertTrue(any(line.startswith("Killed the master ") for line in killed), r.stdout)
        self.assertTrue(1 <= len(killed) <= 4, r.stdout)
        self.assertIn("A file of the run could not be deleted: ", r.stderr)
        self.assertIn("Permission denied", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, ".zel_master_pid")))
        with open(os.path.join(self.root, ".zel_audit")) as f:
            end = [json.loads(line) for line in f][-1]
        self.assertEqual((end["action"], end["phase"], end["outcome"]), ("kill", "end", "failed"))
        sent = [s["pid"] for s in end["signals"] if s["sent"]]
        gone = [s["pid"] for s in end["signals"] if not s["sent"] and s["note"].endswith("no process has this ID")]
        self.assertEqual(sorted(sent + gone), sorted(processes), end["signals"])
        self.assertEqual(len(sent), len(killed), end["signals"])
        sockets = sorted(glob.glob(os.path.join(self.root, ".zel_socket", "*")))
        self.assertEqual(sockets, [])
        self.assertTrue(end["deleted"])
        self.assertEqual([p for p in end["deleted"] if "/.zel_socket/" not in p], [])

        # The same with --json, on a run started anew.
        os.chmod(self.root, 0o755)
        self.assert_ok(self.tool_as(0, "zel-stop", self.root, "--purge"))
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        processes = stand_in_processes(self.root)
        os.chmod(self.root, 0o555)
        doc = json.loads(self.tool_as(0, "zel-stop", self.root, "--kill", "--json").stdout)
        values = doc["values"]
        self.assertEqual((doc["exit_code"], values["changed"]), (1, True))
        self.assertIsNotNone(values["plan"])
        self.assertEqual(sorted(p["pid"] for p in values["plan"]["processes"] if p["signalled"]), sorted(processes))
        self.assertTrue(values["plan"]["keep_files"])
        deleted = [f["path"] for f in values["plan"]["files"] if f["deleted"]]
        self.assertTrue(deleted)
        self.assertEqual([p for p in deleted if "/.zel_socket/" not in p], [])
        os.chmod(self.root, 0o755)
        self.assert_ok(self.tool_as(0, "zel-stop", self.root, "--purge"))

    def test_server_program_runs_as_the_owner(self):
        self.make_owned()
        script = os.path.join(self.root, "server.sh")
        uid_file = os.path.join(self.root, "program_uid")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nid -u > "$1/program_uid"\n'
                    f'exec "{programs.STAND_IN}" "$@"\n')
        os.chmod(script, 0o755)
        os.chown(script, OWNER, OWNER)
        self.edit_config("</control>", f"  <server-program>{script}</server-program>\n  </control>")

        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        with open(uid_file) as f:
            self.assertEqual(f.read().strip(), str(OWNER))
        processes = stand_in_processes(self.root)
        self.assertEqual(sorted(processes.values()),
                         ["zel_master_app", "zel_rotatelogs", "zel_worker_app", "zel_worker_app"])
        for pid, name in processes.items():
            with open(f"/proc/{pid}/status") as f:
                ids = {line.split(":")[0]: line.split()[1:] for line in f if line.startswith(("Uid:", "Gid:"))}
            self.assertEqual(ids["Uid"], [str(OWNER)] * 4, name)
            self.assertEqual(ids["Gid"], [str(pwd.getpwuid(OWNER).pw_gid)] * 4, name)
        self.assert_ok(self.tool_as(0, "zel-stop", self.root))
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        self.assertEqual(owners_other_than(self.root, OWNER), [])

    def test_planted_log_link_reaches_only_what_the_owner_may_write(self):
        self.make_owned()
        secret = os.path.join(self.base, "secret")
        with open(secret, "w") as f:
            f.write("root's secret\n")
        os.chmod(secret, 0o600)
        log = os.path.join(self.root, "logs", "zel_master_app.log")
        self.plant_link(log, secret)

        r = self.tool_as(0, "zel-start", self.root)
        st = os.stat(secret)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o600))
        with open(secret) as f:
            self.assertEqual(f.read(), "root's secret\n")
        # The link is not followed at all.
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, f"Cannot open the server's log file {log}: it is a link, or reached through one, and "
                             "no link is followed inside the instance."))
        self.assertEqual(stand_in_processes(self.root), {})

    def test_pid_folder_link_to_a_folder_of_root(self):
        self.make_owned()
        outside = self.outside_folder("root_run")
        for name in ("logger.pid", "worker_0.pid"):
            with open(os.path.join(outside, name), "w") as f:
                f.write("not a pid\n")
        run = os.path.join(self.root, "run")
        os.rmdir(run)
        self.plant_link(run, outside)

        def contents():
            found = {}
            for name in os.listdir(outside):
                path = os.path.join(outside, name)
                st = os.lstat(path)
                with open(path, "rb") as f:
                    found[name] = (st.st_ino, st.st_uid, st.st_gid, st.st_mode, f.read())
            return found

        before = contents()
        r = self.tool_as(0, "zel-start", self.root)
        self.assertEqual(contents(), before)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("exited during startup", r.stderr)
        self.assertIn(f'cannot create a file beside "{run}/logger.pid": Permission denied', r.stderr)
        for args in (["zel-stop"], ["zel-stop", "--kill"]):
            self.tool_as(0, *args, self.root)
            self.assertEqual(contents(), before, args)
        self.assertEqual(stand_in_processes(self.root), {})

    def test_log_folder_outside_where_the_owner_may_not_write(self):
        self.make_owned()
        outside = self.outside_folder("root_logs")
        wanted = os.path.join(outside, "inst")
        self.edit_config("<root>logs</root>", f"<root>{wanted}</root>")

        r = self.tool_as(0, "zel-start", self.root)
        self.assertEqual(os.listdir(outside), ["keep"])
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, f'cannot create the folder "{wanted}": Permission denied'))

    def test_verbose_names_the_identity_taken_by_every_tool(self):
        os.mkdir(self.root)
        os.chown(self.root, OWNER, OWNER)
        line = self.acting + self.root
        runs = [("zel-create", "--http", f"127.0.0.1:{self.port}"), ("zel-info",), ("zel-status",),
                ("zel-start",), ("zel-which",), ("zel-ctl", "statistics"), ("zel-restart",),
                ("zel-stop",)]
        for name, *args in runs:
            r = self.tool_as(0, name, "-v", self.root, *args)
            codes = {"zel-status": 3}
            self.assertEqual(r.returncode, codes.get(name, 0), r.stdout + r.stderr)
            steps = [s.split("] ", 1)[1] for s in r.stderr.splitlines() if s.startswith(name + " [")]
            # The first step, before the tool looks at the root.
            self.assertEqual(steps[:1], [line], r.stderr)
            self.assertEqual(owners_other_than(self.root, OWNER), [], name)

        # Root's own instance stays root's.
        self.use_root("roots")
        self.create()
        for name, code in (("zel-start", 0), ("zel-status", 0), ("zel-stop", 0), ("zel-info", 0)):
            r = self.tool_as(0, name, "-v", self.root)
            self.assertEqual(r.returncode, code, r.stdout + r.stderr)
            self.assertNotIn("acting as", r.stderr)
        self.assertEqual(owners_other_than(self.root, 0), [])

    def test_status_of_roots_of_several_owners(self):
        # The owner's own version file, which its owner may not read: only
        # a query made as the owner finds it unreadable.
        self.use_root("owned_a")
        self.make_owned()
        os.chmod(os.path.join(self.root, ".zel_version"), 0)
        self.use_root("roots")
        self.create()
        self.use_root("owned_b")
        self.make_owned()
        roots = [os.path.join(self.base, n) for n in ("owned_a", "roots", "owned_b")]

        r = self.tool_as(0, "zel-status", "-v", *roots)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual([l.split(":")[0] for l in lines], roots, r.stdout)
        self.assertIn("Permission denied", lines[0])
        self.assertEqual(lines[1:], [f"{roots[1]}: The server is not running.",
                                     f"{roots[2]}: The server is not running."])
        self.assertEqual([s.split("] ", 1)[1] for s in r.stderr.splitlines() if "acting as" in s],
                         [self.acting + roots[0], self.acting + roots[2]])

        r = self.tool_as(0, "zel-status", "--json", *roots)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        objects = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual([(o["root"], o["exit_code"], o["values"]["state"]) for o in objects],
                         [(roots[0], 4, "unreadable"), (roots[1], 3, "stopped"), (roots[2], 3, "stopped")])

        r = self.tool_as(0, "zel-status", "--metrics", *roots)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        series = [l for l in r.stdout.splitlines() if l.startswith("qozel_instance_state{") and l.endswith(" 1")]
        self.assertEqual(series, [f'qozel_instance_state{{root="{roots[0]}",state="unreadable"}} 1',
                                  f'qozel_instance_state{{root="{roots[1]}",state="stopped"}} 1',
                                  f'qozel_instance_state{{root="{roots[2]}",state="stopped"}} 1'])
        self.assertEqual([l.split()[2] for l in r.stdout.splitlines() if l.startswith("# TYPE")],
                         ["qozel_instance_state", "qozel_instance_master_pid",
                          "qozel_instance_state_timestamp_seconds"])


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
        self.assertIn(f"Reading without the instance lock: {lock} may not be opened for writing ({reason})",
                      r.stderr)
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

    def test_reader_who_may_not_write_holds_up_no_writer(self):
        """A program of a user who may only read the instance tries to keep
        its lock for reading, and the intent byte with it: the lock file is
        closed to that user, and the writers go on."""
        self.create()
        self.assert_ok(self.tool_as(0, "zel-start", self.root))
        lock = os.path.join(self.root, ".zel_lock")
        self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode) & 0o066, 0)
        holder = subprocess.Popen(
            AS_OWNER + [sys.executable, "-c", """
import fcntl, os, sys, time
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
except OSError as e:
    print("refused", e.errno, flush=True)
    sys.exit(0)
fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 1 << 62)
print("holding", flush=True)
time.sleep(60)
""", lock], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = holder.stdout.readline().strip()  # once it holds, or was refused
            for args in (["zel-restart", "--timeout", "6"], ["zel-stop", "--timeout", "6"]):
                self.assert_ok(self.tool_as(0, *args, self.root))
            self.assertEqual(line, f"refused {errno.EACCES}")
        finally:
            if holder.poll() is None:
                holder.kill()
            holder.communicate(timeout=30)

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
        self.assertEqual(self.failure(), f"{self.config()}: Is a directory")

        self.use_root("legacy")
        self.create("--legacy")
        with open(self.config(), "a") as f:
            f.write("--pid-folder run\n")
        self.assertEqual(self.failure(), "unknown key '--pid-folder' with value 'run' "
                                         f"(in file '{self.config()}'): unknown option")

    def test_every_tool_tells_a_fault_alike(self):
        # Each tool that loads the configuration names the file, the place
        # of a syntax error and the system's reason for a file it cannot
        # open. The instance belongs to user 65534, who runs the tools; the
        # unreadable configuration belongs to root.
        # (tool and arguments, exit code): zel-status and zel-stop look for
        # the records at their default places and find a stopped server.
        tools = [(("zel-info",), 1), (("zel-status",), 3), (("zel-stop",), 0), (("zel-start",), 1),
                 (("zel-restart",), 1), (("zel-which",), 1), (("zel-ctl", "statistics"), 1)]
        faults = [
            ("syntax", ":4:1: input ended before all started tags were ended; last tag started is 'log'"),
            ("folder", ": Is a directory"),
            ("unreadable", ": Permission denied"),
        ]
        for fault, told in faults:
            self.use_root(fault)
            self.create()
            if fault == "folder":
                os.unlink(self.config())
                os.mkdir(self.config())
            else:
                self.write_config("<main-config>\n  <log>\n    <severity>info</severity>\n")
            subprocess.run(["chown", "-R", f"{OWNER}:{OWNER}", self.root], check=True, timeout=60)
            if fault == "unreadable":
                os.chown(self.config(), 0, 0)
                os.chmod(self.config(), 0o600)
            for tool, code in tools:
                with self.subTest(fault=fault, tool=tool[0]):
                    r = self.tool_as(OWNER, tool[0], self.root, *tool[1:])
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(self.config() + told, r.stderr)
                    self.assertNotIn("primary document", r.stderr)
        # A root given as a relative path: the file is still named in full.
        self.root = os.path.join(self.base, "syntax")
        for tool, code in tools:
            with self.subTest(relative=tool[0]):
                r = self.tool(tool[0], "syntax", *tool[1:], cwd=self.base)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(self.config() + faults[0][1], r.stderr)


class CreateTest(AccessTestCase):
    """What zel-create refuses before it writes anything, and the HTTP
    addresses it takes, read back as they were given."""

    def test_refuses_the_root_folder_and_a_folder_that_is_not_empty(self):
        busy = os.path.join(self.base, "busy")
        os.makedirs(busy)
        with open(os.path.join(busy, "notes.txt"), "w"):
            pass
        r = self.tool_as(0, "zel-create", busy)
        self.assertEqual((r.returncode, r.stderr),
                         (1, f"{busy} is not empty: it holds notes.txt.\nzel-create makes an instance only in "
                             "a new or empty folder: give another one, or empty this one.\n"))
        self.assertEqual(os.listdir(busy), ["notes.txt"])
        # An empty folder is used, and a missing one made.
        os.makedirs(os.path.join(self.base, "empty"))
        for name in ("empty", "missing/deeper"):
            self.assert_ok(self.tool_as(0, "zel-create", os.path.join(self.base, name)))

        # The file system's root, by any name, as a user who could not write
        # there anyway: the refusal comes before any write is tried.
        link = os.path.join(self.base, "to-root")
        os.symlink("/", link)
        before = sorted(os.listdir("/"))
        for root, shown in (("/", "/"), ("//", "/"), (link, link)):
            with self.subTest(root=root):
                r = self.tool_as(OWNER, "zel-create", root)
                self.assertEqual((r.returncode, r.stderr),
                                 (1, f"zel-create does not make an instance in the file system's root folder "
                                     f"({shown} is /).\nGive a folder of its own, such as /srv/NAME: zel-create "
                                     "makes it.\n"))
        self.assertEqual(sorted(os.listdir("/")), before)

    def test_http_addresses(self):
        refused = [("1.2.3.4:5:6", "the host '1.2.3.4:5' holds a colon: the port follows the one colon, and an "
                                   "IPv6 address goes in brackets ([::1]:8080)"),
                   ("a" * 300 + ":80", "the host name is 300 characters long, longer than the 253 a DNS name may "
                                       "have"),
                   ("127.0.0.1:0", "the port 0 is not from 1 to 65535"),
                   ("[::1:80", "'[::1' is not an IPv6 address in brackets"),
                   ("web_1:80", "the host name 'web_1' holds a character other than letters, digits, hyphens and "
                                "the dots between labels")]
        for value, reason in refused:
            with self.subTest(value=value):
                r = self.tool_as(0, "zel-create", self.root, "--http", value)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f'--http wants HOST:PORT, :PORT or [IPV6]:PORT with a port from 1 to 65535, '
                              f'not "{value}": {reason}', r.stderr)
                self.assertFalse(os.path.lexists(self.root))
        # What is written is read back as it was given (the port without
        # leading zeros), in both configuration formats.
        accepted = [("[::1]:8080", "[::1]:8080"), (":41051", ":41051"), ("localhost:00443", "localhost:443"),
                    ("127.0.0.1:1", "127.0.0.1:1")]
        for legacy in ([], ["--legacy"]):
            for value, stored in accepted:
                with self.subTest(value=value, legacy=legacy):
                    self.use_root(f"i{len(self.roots)}")
                    r = self.tool_as(0, "zel-create", self.root, "--http", value, *legacy)
                    self.assert_ok(r)
                    r = self.tool_as(0, "zel-info", self.root, "--json")
                    self.assert_ok(r)
                    self.assertEqual(json.loads(r.stdout)["values"]["http"], stored)


if __name__ == "__main__":
    programs.main()
