#!/usr/bin/env python3
"""End-to-end tests of the audit record: every run that changes an instance
leaves its lines in ROOT/.zel_audit, tools run in parallel leave whole lines,
an unwritable record never blocks the action, a tool killed in the middle
leaves a line that tells how far it went, zel-info --history and zel-status
--explain show the events, and the same events reach the system log.

Uses the fixtures of the package support (bounded subprocesses, stand-in
processes ended by PID). Tools run as user 65534 through setpriv.

    test_audit.py --bin-dir DIR [unittest arguments]
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import programs  # noqa: E402
from support.cases import ToolTestCase  # noqa: E402
from support.processes import reap_orphans, stand_in_processes, wait_until  # noqa: E402
from support.users import AS_OWNER, OWNER  # noqa: E402


class AuditTestCase(ToolTestCase):
    def record(self):
        return os.path.join(self.root, ".zel_audit")

    def lines(self):
        """Every line of the record, each parsed (a line that is not whole
        JSON fails the test)."""
        with open(self.record(), "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        return [json.loads(line) for line in data.decode("utf-8", "surrogateescape").split("\n")[:-1]]

    def ends(self):
        return [(e["tool"], e["action"], e["outcome"], e["exit_code"]) for e in self.lines()
                if e["phase"] == "end"]

    def tool_as_owner(self, name, *args, timeout=60):
        r = subprocess.run(AS_OWNER + [os.path.join(programs.BIN_DIR, name), *args], capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        reap_orphans()
        return programs.finished(r)


class AuditTest(AuditTestCase):
    def test_every_changing_run_is_recorded(self):
        self.create()
        self.assertEqual(self.tool("zel-start", self.root).returncode, 0)
        pid = self.master_pid()
        r = self.tool("zel-stop", self.root, "--kill", "--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.tool("zel-stop", self.root, "--purge").returncode, 0)
        self.assertEqual(self.tool("zel-start", self.root).returncode, 0)
        self.assertEqual(self.tool("zel-restart", self.root).returncode, 0)
        self.assertEqual(self.tool("zel-stop", self.root).returncode, 0)
        # Read-only tools and the dry run write nothing.
        self.tool("zel-status", self.root)
        self.tool("zel-info", self.root)
        self.assertEqual(self.ends(), [("zel-create", "create", "done", 0), ("zel-start", "start", "done", 0),
                                       ("zel-stop", "kill", "done", 0), ("zel-stop", "purge", "done", 0),
                                       ("zel-start", "start", "done", 0), ("zel-restart", "restart", "done", 0),
                                       ("zel-stop", "stop", "done", 0)])
        events = self.lines()
        # Each run: a begun line first and its end line last, one run value.
        runs = {}
        for e in events:
            runs.setdefault(e["run"], []).append(e["phase"])
        for phases in runs.values():
            self.assertEqual((phases[0], phases[-1]), ("begun", "end"), phases)
        kill = [e for e in events if e["action"] == "kill" and e["phase"] == "end"][0]
        self.assertEqual(kill["arguments"], [self.root, "--kill"])
        self.assertEqual(kill["caller"]["real"], {"uid": 0, "user": "root"})
        self.assertEqual(kill["acting_as"]["uid"], 0)
        self.assertEqual(kill["host"], socket.gethostname())
        self.assertRegex(kill["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # The workers and the logger die with their master and may be gone
        # before their own signal: each is signalled or found gone.
        def accounted(s):
            if s["role"] != "master" and not s["sent"] and s.get("note", "").endswith("no process has this ID"):
                return (s["role"], s["signal"], "gone")
            return (s["role"], s["signal"], s["verdict"], s["sent"])
        signalled = sorted((accounted(s) for s in kill["signals"]), key=repr)
        self.assertEqual(len(signalled), 4, kill["signals"])
        self.assertIn(("master", "SIGKILL", "instance", True), signalled)
        for role in ("logger", "worker", "worker"):
            self.assertTrue(any(x[0] == role for x in signalled), kill["signals"])
        for x in signalled:
            self.assertIn(x[2:], [("instance", True), ("gone",)], kill["signals"])
        self.assertIn(pid, [s["pid"] for s in kill["signals"]])
        self.assertIn(os.path.join(self.root, ".zel_master_pid"), kill["deleted"])
        # Before the signals, a step line listed them as planned.
        planned = [e for e in events if e["run"] == kill["run"] and e["phase"] == "step"][0]
        self.assertEqual(sorted(s["note"] for s in planned["signals"]), ["planned"] * 4)
        self.assertEqual(planned["deleted"], [])

        r = self.tool("zel-info", self.root, "--history", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(len(out), 3, r.stdout)
        self.assertIn(f"{self.root}: zel-stop stop end: done (exit 0); by root (uid 0)", out[2])
        self.assertIn("zel-restart restart end: done (exit 0)", out[1])
        r = self.tool("zel-info", self.root, "--history", "--json")
        history = json.loads(r.stdout)["values"]["history"]
        self.assertEqual([(e["tool"], e["action"]) for e in history][-3:],
                         [("zel-start", "start"), ("zel-restart", "restart"), ("zel-stop", "stop")])
        self.assertEqual(len(history), 7)
        r = self.tool("zel-status", self.root, "--explain")
        self.assertIn("Last action: ", r.stdout)
        self.assertIn("zel-stop stop end: done (exit 0)", r.stdout.split("Last action: ")[1])

    def test_tools_in_parallel_leave_whole_lines(self):
        self.create()
        procs = [subprocess.Popen([os.path.join(programs.BIN_DIR, "zel-stop"), self.root,
                                   *(["--purge"] if i % 2 else []), "--timeout", "30"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                 for i in range(20)]
        try:
            codes = [p.wait(timeout=60) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=10)
        events = self.lines()
        ends = [e for e in events if e["phase"] == "end" and e["tool"] == "zel-stop"]
        # Every run that got the lock wrote both its lines; one turned away
        # changed nothing and wrote none.
        self.assertEqual(len(ends), codes.count(0))
        self.assertGreater(len(ends), 0)
        self.assertEqual(sorted({e["tool_pid"] for e in ends}), sorted(e["tool_pid"] for e in ends))


class AuditAccessTest(AuditTestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as another user")
        super().setUp()
        os.chmod(self.base, 0o755)

    def owned_instance(self):
        self.create()
        for folder, dirs, files in os.walk(self.root):
            for name in [None] + dirs + files:
                os.lchown(folder if name is None else os.path.join(folder, name), OWNER, OWNER)

    def test_unwritable_record_never_blocks_the_action(self):
        self.owned_instance()
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Root acted as the owner: the record is the owner's.
        self.assertEqual(os.stat(self.record()).st_uid, OWNER)
        # A record the owner may not write.
        os.chown(self.record(), 0, 0)
        os.chmod(self.record(), 0o644)
        before = os.path.getsize(self.record())
        r = self.tool_as_owner("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "Server stopped (status 0): stopping")
        self.assertEqual(r.stderr.strip(), f"zel-stop: warning: the audit line could not be written: "
                                           f"{self.record()}: Permission denied")
        self.assertEqual(os.path.getsize(self.record()), before)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))

        # A link in its place is not followed.
        target = os.path.join(self.base, "elsewhere")
        with open(target, "w") as f:
            f.write("")
        os.unlink(self.record())
        os.symlink(target, self.record())
        r = self.tool("zel-stop", self.root, "--purge")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to purge", r.stdout)
        self.assertIn(f"the audit line could not be written: {self.record()}: Too many levels of symbolic links",
                      r.stderr)
        self.assertEqual(os.path.getsize(target), 0)

        # A folder the owner may no longer write: the purge still runs.
        os.unlink(self.record())
        os.chmod(self.root, 0o555)
        try:
            r = self.tool_as_owner("zel-stop", self.root, "--purge")
        finally:
            os.chmod(self.root, 0o755)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to purge", r.stdout)
        self.assertIn(f"the audit line could not be written: {self.record()}: Permission denied", r.stderr)
        self.assertFalse(os.path.lexists(self.record()))


class AuditStopLadderTest(AuditTestCase):
    """The audit of zel-stop --kill-after: each step line follows its step,
    says what really happened and names the process it addressed."""

    def ladder_run(self):
        """The step notes and the end line of the last zel-stop run."""
        events = self.lines()
        run = [e for e in events if e["tool"] == "zel-stop"][-1]["run"]
        lines = [e for e in events if e["run"] == run]
        self.assertEqual((lines[0]["phase"], lines[-1]["phase"]), ("begun", "end"))
        return [e["note"] for e in lines if e["phase"] == "step"], lines[-1]

    def test_orderly_and_forced(self):
        cases = [
            # (label, zel-start's extra arguments, whether the ladder kills)
            ("orderly: the server obeys the stop command", [], False),
            ("forced: the master never answers and is killed", ["--test-fault", "never-answer", "--keep"], True),
        ]
        for label, extra, forced in cases:
            with self.subTest(label):
                self.use_root("forced" if forced else "orderly")
                self.create()
                self.tool("zel-start", self.root, "--timeout", "5", *extra)
                master = self.master_pid()
                with open(os.path.join(self.root, ".zel_control_endpoint")) as f:
                    endpoint = f.read().strip()
                r = self.tool("zel-stop", self.root, "--kill-after", "--timeout", "3")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                notes, end = self.ladder_run()
                self.assertEqual(end["outcome"], "done")
                stop = f"stop command sent to the master (pid {master}) on {endpoint}"
                self.assertIn(stop, notes)
                kills = [n for n in notes if n.startswith("SIGKILL sent to ")]
                deletions = [n for n in notes if n.startswith("deleted ")]
                # Never the summary that claimed signals whatever happened.
                self.assertFalse([n for n in notes if n.startswith("signals sent")], notes)
                sent = sorted((s["signal"], s["pid"]) for s in end["signals"] if s["sent"])
                if forced:
                    self.assertIn(f"SIGKILL sent to the master (pid {master})", kills)
                    # The workers and the logger die with their master, and
                    # may be gone before their signal: each is signalled or
                    # found gone, none is left unaccounted.
                    gone = [n for n in notes if n.startswith("not signalled: ") and n.endswith("no process has this ID")]
                    self.assertEqual(len(kills) + len(gone), 4, notes)
                    # Each signal before its files go, the stop command first.
                    self.assertLess(notes.index(stop), notes.index(kills[0]))
                    self.assertLess(max(notes.index(k) for k in kills), min(notes.index(d) for d in deletions))
                    self.assertIn(("SIGKILL", master), sent)
                    self.assertIn(f"deleted {self.root}/.zel_master_pid (master PID record)", deletions)
                else:
                    self.assertEqual(kills, [])
                    self.assertEqual(sent, [("stop command", master)])
                    # The server removed its records; what it left goes after.
                    self.assertLess(notes.index(stop), notes.index(deletions[0]))
                    self.assertIn(f"deleted {self.root}/.zel_master_start (start record)", deletions)
                self.assert_cleaned_up()


class AuditCrashTest(AuditTestCase):
    def test_killed_start_leaves_what_it_did(self):
        self.create()
        tool = subprocess.Popen([os.path.join(programs.BIN_DIR, "zel-start"), self.root, "--test-fault",
                                 "never-answer", "--timeout", "60"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: "zel_master_app" in stand_in_processes(self.root).values(),
                                       timeout=30))
            # The server has written its records and does not answer: the
            # tool is in its pings, after the launch.
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.root, ".zel_control_endpoint")),
                                       timeout=30))
        finally:
            tool.send_signal(signal.SIGKILL)
            tool.wait(timeout=30)
        master = [p for p, n in stand_in_processes(self.root).items() if n == "zel_master_app"][0]
        events = self.lines()
        self.assertEqual([e["phase"] for e in events if e["tool"] == "zel-start"], ["begun", "step"])
        last = events[-1]
        self.assertEqual((last["tool"], last["action"], last["phase"], last["outcome"], last["exit_code"]),
                         ("zel-start", "start", "step", None, None))
        self.assertEqual(last["launched"], master)
        self.assertEqual(last["tool_pid"], tool.pid)
        self.assertIn(f"(pid {master})", last["note"])
        r = self.tool("zel-info", self.root, "--history", "1")
        self.assertIn(f"zel-start start step; by root (uid 0) on {socket.gethostname()}; launched pid {master}",
                      r.stdout)
        self.assertIn("[no end line: the tool ended before it finished]", r.stdout)
        r = self.tool("zel-status", self.root, "--explain")
        self.assertIn("the run has no end line", r.stderr + r.stdout)
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.ends()[-1], ("zel-stop", "kill", "done", 0))


class AuditSyslogTest(AuditTestCase):
    """In a private mount namespace /dev is a folder of the test's: its
    /dev/log a datagram socket of this test, where syslog(3) sends, or
    missing."""

    def purge_with_private_dev(self, log_socket):
        if os.geteuid() != 0:
            self.skipTest("needs root for a mount namespace")
        dev = os.path.join(self.base, "dev")
        os.mkdir(dev)
        script = ('set -e; mount --make-rprivate /; mount -t tmpfs tmpfs "$1"; '
                  'for f in null zero urandom random; do touch "$1/$f"; mount --bind "/dev/$f" "$1/$f"; done; '
                  'if [ -n "$2" ]; then touch "$1/log"; mount --bind "$2" "$1/log"; fi; '
                  'mount --rbind "$1" /dev; shift 2; exec "$@"')
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", dev, log_socket or "",
                            os.path.join(programs.BIN_DIR, "zel-stop"), self.root, "--purge"],
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        if r.returncode != 0 and "mount" in r.stderr:
            self.skipTest(f"no private mount namespace here: {r.stderr.strip()}")
        return r

    def test_event_reaches_the_system_log(self):
        self.create()
        sock_path = os.path.join(self.base, "log.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sink:
            sink.bind(sock_path)
            sink.settimeout(30)
            r = self.purge_with_private_dev(sock_path)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            messages = []
            deadline = time.monotonic() + 30
            while len(messages) < 2 and time.monotonic() < deadline:
                messages.append(sink.recv(8192).decode("utf-8", "replace"))
        # LOG_AUTHPRIV (10) with LOG_NOTICE (5): priority 85.
        self.assertEqual(len(messages), 2, messages)
        self.assertRegex(messages[0], r"^<85>.* zel-stop\[\d+\]: \S+ " + re.escape(self.root) + ": zel-stop purge begun; by root")
        self.assertRegex(messages[1], r"^<85>.* zel-stop\[\d+\]: \S+ " + re.escape(self.root) +
                         r": zel-stop purge end: done \(exit 0\); by root")

    def test_a_missing_system_log_is_one_warning(self):
        """A run of two audit lines without /dev/log warns once, and the
        instance's record still gets both lines."""
        self.create()
        before = len(self.lines())
        r = self.purge_with_private_dev(None)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "Nothing to purge: no files of a previous run are left."),
                         r.stderr)
        self.assertEqual(r.stderr, "zel-stop: warning: the system log takes no messages (/dev/log: No such file "
                                   "or directory); its copy of this run's audit lines is left out\n")
        self.assertEqual([(e["tool"], e["phase"]) for e in self.lines()[before:]],
                         [("zel-stop", "begun"), ("zel-stop", "end")])


if __name__ == "__main__":
    programs.main()
