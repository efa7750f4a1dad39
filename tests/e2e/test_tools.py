#!/usr/bin/env python3
"""End-to-end tests of the administration tools and the stand-in server.

Runs the built tools (their folder is given with --bin-dir) on instances made
in temporary folders. Every subprocess runs under a timeout, every wait is
bounded, and every stand-in process is ended by its PID when a test ends.

The fixtures are in the package support (beside this file); this process
is the subreaper of the server processes the tools start (support.processes).

    test_tools.py --bin-dir DIR [unittest arguments]
"""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

from support import programs
from support.cases import SOCKET_PREFIX, ServedTestCase, ToolTestCase, free_port
from support.files import snapshot
from support.processes import proc_stat, reap_orphans, stand_in_processes, wait_until

KILL_HINT = 'Run "zel-stop --kill" to forcibly terminate the server.'
# A crash: the remedy is the purge when only files are left, the kill while
# processes of the run live (a purge refuses then).
LEFT_BEHIND = ("The server is not running, but files from its previous run are left behind.\n"
               'Run "zel-stop --purge" to delete files from the previous run.')
LEFT_ALIVE = ("The server is not running, but files and {n} from its previous run are left behind.\n"
              'Run "zel-stop --kill" to terminate them and delete the files of the run.')


class LifecycleTest(ToolTestCase):
    def test_whole_life(self):
        r = self.create()
        self.assertIn("Created instance", r.stdout)
        with open(os.path.join(self.root, ".zel_version")) as f:
            self.assertEqual(f.read(), "2.0\n")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "uuid")))

        info = self.info()
        self.assertEqual(info["format_version"], "2.0.0")
        self.assertEqual(info["config_format"], "xml")
        self.assertEqual(info["http"], f"127.0.0.1:{self.port}")
        self.assertIsNone(info["master_pid"])
        with open(os.path.join(self.root, "uuid")) as f:
            self.assertIn(info["uuid"], f.read())

        r = self.tool("zel-status", self.root)
        self.assertEqual((r.returncode, r.stdout.strip()), (3, "The server is not running."))

        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Server started (pid ", r.stdout)
        pid = self.master_pid()
        self.assertIn(f"(pid {pid})", r.stdout)

        # The master, two workers and the log rotation process, each with
        # its PID file; real local sockets named after the master.
        procs = stand_in_processes(self.root)
        self.assertEqual(sorted(procs.values()),
                         ["zel_master_app", "zel_rotatelogs", "zel_worker_app", "zel_worker_app"])
        self.assertEqual(procs[pid], "zel_master_app")
        run = os.path.join(self.root, "run")
        pid_files = {}
        for name in os.listdir(run):
            with open(os.path.join(run, name)) as f:
                pid_files[name] = int(f.read())
        self.assertEqual(sorted(pid_files), ["logger.pid", "worker_0.pid", "worker_1.pid"])
        self.assertEqual(procs[pid_files["logger.pid"]], "zel_rotatelogs")
        self.assertEqual(procs[pid_files["worker_0.pid"]], "zel_worker_app")
        sockets = self.socket_files()
        self.assertTrue(sockets)
        for name in sockets:
            self.assertTrue(name.startswith(f"{SOCKET_PREFIX}{pid}."), name)
            mode = os.lstat(os.path.join(self.root, ".zel_socket", name)).st_mode
            self.assertTrue(stat.S_ISSOCK(mode), name)
        with open(os.path.join(self.root, ".zel_last_started")) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "host: " + socket.gethostname())
        self.assertEqual(lines[1], "arch: korv64")

        r = self.tool("zel-status", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"^The server is running \(pid {pid}\): running, 2 workers")
        r = self.tool("zel-status", self.root, "--json")
        envelope = json.loads(r.stdout)
        self.assertEqual((envelope["tool"], envelope["outcome"], envelope["exit_code"], envelope["message"]),
                         ("zel-status", "running", 0, None))
        d = envelope["values"]
        self.assertEqual((d["state"], d["master_pid"], d["exit_code"]), ("running", pid, 0))
        self.assertEqual(sorted(p["role"] for p in d["processes"] if p["belongs"]),
                         ["logger", "master", "worker", "worker"])

        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, os.path.abspath(self.root)))

        r = self.tool("zel-ctl", self.root, "statistics", "a", "b c")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.splitlines()
        self.assertEqual(out[0], "status 0")
        self.assertIn('args="a b c"', out[1])
        self.assertIn("workers=2", out[1])

        r = self.tool("zel-ctl", self.root, "profile", "on", "cpu")
        self.assertEqual((r.returncode, r.stdout.splitlines()),
                         (0, ["status 0", "profiling on", 'args="cpu"']), r.stderr)
        r = self.tool("zel-ctl", self.root, "profile-status")
        self.assertEqual(r.stdout.splitlines(), ["status 0", "profiling on", 'args="cpu"'])
        r = self.tool("zel-ctl", self.root, "profile", "off")
        self.assertEqual(r.stdout.splitlines(), ["status 0", "profiling off", 'args=""'])
        r = self.tool("zel-ctl", self.root, "support-info", "--timeout", "5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[:3],
                         ["status 0", "support_info", "instance root: " + os.path.abspath(self.root)])

        # Purging the records of a server that answers is refused.
        r = self.tool("zel-stop", self.root, "--purge")
        self.assertEqual(r.returncode, 1)
        self.assertIn("The server is running and answers", r.stderr)
        self.assertEqual(len(self.records()), 2)

        # A second start finds its effect in place: a success that says so,
        # and the same server runs on.
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, rf"^The server is already running \(pid {pid}\): running")
        self.assertEqual(stand_in_processes(self.root)[pid], "zel_master_app")

        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "Server stopped (status 0): stopping")
        self.assert_cleaned_up()
        self.assertEqual(os.listdir(run), [])

        r = self.tool("zel-which", self.root)
        self.assertEqual(r.returncode, 3)
        self.assertIn("No server answers", r.stderr)
        # Every way of stopping a stopped instance succeeds, says so and
        # changes nothing.
        before = snapshot(self.root)
        for args, said in [([], "The server is not running."),
                           (["--kill"], "This instance is stopped."),
                           (["--kill-after"], "The server is not running."),
                           (["--purge"], "Nothing to purge: no files of a previous run are left.")]:
            r = self.tool("zel-stop", self.root, *args)
            self.assertEqual((r.returncode, r.stdout.strip(), r.stderr), (0, said, ""), args)
        self.assertEqual(snapshot(self.root), before)
        # Each of them is in the audit record all the same.
        r = self.tool("zel-info", self.root, "--history", "4", "--json")
        self.assertEqual([(e["action"], e["outcome"]) for e in json.loads(r.stdout)["values"]["history"]],
                         [("stop", "done"), ("kill", "done"), ("kill-after", "done"), ("purge", "done")])
        r = self.tool("zel-ctl", self.root, "statistics")
        self.assertEqual(r.returncode, 3)

    def test_restart(self):
        self.create()
        # A stopped instance is simply started.
        r = self.tool("zel-restart", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], "The server is not running; starting it.")
        first = self.master_pid()
        self.assertIn(f"Server started (pid {first})", r.stdout)
        # A running one is stopped and started again: another master.
        r = self.tool("zel-restart", self.root, "--timeout", "60")
        self.assertEqual(r.returncode, 0, r.stderr)
        second = self.master_pid()
        self.assertNotEqual(second, first)
        self.assertEqual(r.stdout.splitlines()[0], "Server stopped (status 0): stopping")
        self.assertTrue(r.stdout.splitlines()[1].startswith(f"Server started (pid {second}): running"), r.stdout)
        self.assertNotIn(first, stand_in_processes(self.root))
        r = self.tool("zel-status", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        # A crash is left to the operator: nothing is started.
        os.kill(second, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        r = self.tool("zel-restart", self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("The server is not running, but files", r.stderr)
        self.assertEqual(stand_in_processes(self.root), {})
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_cleaned_up()

    def test_legacy_instance(self):
        self.create("--legacy")
        with open(os.path.join(self.root, ".zel_version")) as f:
            self.assertEqual(f.read(), "1.1\n")
        self.assertEqual(self.info()["config_format"], "legacy")
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-which", self.root)
        self.assertEqual(r.stdout.strip(), os.path.abspath(self.root))
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_cleaned_up()

    def test_create_never_overwrites(self):
        self.create()
        with open(os.path.join(self.root, "uuid")) as f:
            uuid = f.read()
        r = self.tool("zel-create", self.root, "--legacy")
        self.assertEqual(r.returncode, 1)
        self.assertIn("An instance already exists", r.stderr)
        with open(os.path.join(self.root, ".zel_version")) as f:
            self.assertEqual(f.read(), "2.0\n")
        with open(os.path.join(self.root, "uuid")) as f:
            self.assertEqual(f.read(), uuid)

    def test_missing_server_program(self):
        self.create("--legacy")
        with open(os.path.join(self.root, "config", "main_config"), "a") as f:
            f.write("--server-program /nonexistent/zel_master_app\n")
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), "Cannot run the server program "
                         "/nonexistent/zel_master_app: No such file or directory")
        self.assertEqual(self.records(), [])


class LockTest(ToolTestCase):
    """Another operator holding the exclusive lock for START."""

    def test_pending_operation_is_named(self):
        self.create()
        with open(os.path.join(self.root, ".zel_lock"), "r+b") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with open(os.path.join(self.root, ".zel_pending"), "w") as f:
                f.write("START\n")
            message = "Another operation is already pending: START."
            r = self.tool("zel-status", self.root)
            self.assertEqual((r.returncode, r.stderr.splitlines()[0]), (4, message))
            r = self.tool("zel-status", self.root, "--json")
            self.assertEqual({k: v for k, v in json.loads(r.stdout)["values"]["lock"].items() if k != "holders"},
                             {"holder_pid": os.getpid(), "operation": "START"})
            started = time.monotonic()
            r = self.tool("zel-start", self.root)
            # The holder is named, whoever it is and whether or not it wrote
            # its operation word.
            self.assertEqual((r.returncode, r.stderr.strip()),
                             (1, message + f"\nHeld by: process {os.getpid()} writes (START)."))
            waited_ms = (time.monotonic() - started) * 1000
            self.assertGreater(waited_ms, 3500, f"waited {waited_ms:.0f} ms for the lock")
            self.assertEqual(stand_in_processes(self.root), {})
            os.unlink(os.path.join(self.root, ".zel_pending"))
        r = self.tool("zel-status", self.root)
        self.assertEqual(r.returncode, 3, r.stderr)


class FaultTest(ToolTestCase):
    """Each fault switch gives the library's message, and the remedy that
    the message names works."""

    def start_with(self, fault, *extra):
        self.create()
        return self.tool("zel-start", self.root, "--test-fault", fault, *extra)

    def test_misbehaving_servers_are_killed(self):
        cases = [
            ("never-answer", "timeout while waiting for reply from server.\n" + KILL_HINT,
             "it accepted the connection but did not answer"),
            ("bad-word", "The server returned an unexpected response.\n" + KILL_HINT, 'it answered "nak'),
            ("close", "error while reading reply\n"
                      "The connection to the server's control socket at {endpoint} (recorded in "
                      "{root}/.zel_control_endpoint) ended before the server answered: End of file.\n"
                      + KILL_HINT,
             "it accepted the connection but did not answer"),
            ("wrong-pid", None, "it answered with the process ID"),
        ]
        for fault, message, why in cases:
            with self.subTest(fault=fault):
                self.use_root(fault)
                r = self.start_with(fault, "--keep", "--timeout", "3")
                self.assertEqual(r.returncode, 1, r.stderr)
                pid = self.master_pid()
                if message:
                    message = message.format(endpoint=self.info()["control_endpoint"],
                                             root=os.path.abspath(self.root))
                    self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertIn(f"The server (pid {pid}) did not answer properly.", r.stderr)
                self.assertIn("It was left running (--keep).", r.stderr)
                self.assertEqual(stand_in_processes(self.root).get(pid), "zel_master_app")
                r = self.tool("zel-status", self.root)
                self.assertEqual(r.returncode, 4)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertTrue(lines[0].startswith(
                    f"The server (pid {pid}) runs but does not answer properly: {why}"), r.stderr)
                self.assertEqual(lines[1], KILL_HINT)
                # Its records must not go while it lives.
                r = self.tool("zel-stop", self.root, "--purge")
                self.assertEqual(r.returncode, 1)
                self.assertIn(f"Refusing to delete the files of the run while processes of the "
                              f"instance are alive: the master (pid {pid})", r.stderr)
                self.assertEqual(len(self.records()), 2)
                r = self.tool("zel-stop", self.root, "--kill")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"Killed the master (pid {pid}): the instance's.", r.stdout)
                # Workers tied to their master may die before kill reaches
                # them; every line names one of the instance's processes.
                for line in r.stdout.splitlines()[:-1]:
                    self.assertRegex(line, r"^Killed (the master|a worker|a log rotation process) "
                                           r"\(pid [0-9]+\): the instance's\.$")
                self.assert_cleaned_up()

    def test_wrong_pid(self):
        r = self.start_with("wrong-pid", "--keep")
        pid = self.master_pid()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(
            f"The server returned an unexpected process ID: {pid + 1}.\n"
            'Run "zel-which" to determine which instance is running.\n'
            'Run "zel-stop --purge" to delete files from the previous run.'), r.stderr)
        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, os.path.abspath(self.root)))
        r = self.tool("zel-stop", self.root, "--purge")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn('Run "zel-stop --kill"', r.stderr)
        self.assertEqual(len(self.records()), 2)
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_cleaned_up()

    def test_wrong_pid_kill_after_names_the_cause_and_the_time(self):
        self.start_with("wrong-pid", "--keep")
        pid = self.master_pid()
        r = self.tool("zel-stop", self.root, "--kill-after", "--timeout", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.splitlines()[-1],
                         rf"^No stop command sent \(The server \(pid {pid}\) runs but does not answer properly: "
                         rf"it answered with the process ID {pid + 1}\); after [0-9.]+ s: killed the master "
                         rf"\(pid {pid}\)")
        self.assert_cleaned_up()

    def test_crash_and_recovery(self):
        r = self.start_with("crash")
        self.assertEqual(r.returncode, 0, r.stderr)  # it answered its first ping
        pid = self.master_pid()
        self.assertTrue(wait_until(lambda: pid not in stand_in_processes(self.root)))
        left = stand_in_processes(self.root)
        self.assertEqual(sorted(left.values()), ["zel_rotatelogs", "zel_worker_app", "zel_worker_app"])
        self.assertEqual(len(self.records()), 2)
        self.assertTrue(self.socket_files())

        left_behind = LEFT_ALIVE.format(n="3 processes")
        r = self.tool("zel-status", self.root)
        self.assertEqual((r.returncode, r.stdout.strip()), (1, left_behind))
        r = self.tool("zel-start", self.root)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, left_behind))
        r = self.tool("zel-stop", self.root, "--purge")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Refusing to delete the files of the run", r.stderr)

        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The crashed master's workers outlived it: kill finds each by its PID
        # file and terminates it.
        killed = sorted(line.split(" (pid")[0] for line in r.stdout.splitlines() if line.startswith("Killed "))
        self.assertEqual(killed, ["Killed a log rotation process", "Killed a worker", "Killed a worker"], r.stdout)
        self.assert_cleaned_up()
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "This instance is stopped."))

        # And the instance starts again.
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_cleaned_up()


class RecoveryTest(ServedTestCase):
    """Recovery acts only on what is proven to be the instance's."""

    def serve(self, *args):
        """Runs the stand-in server for the current root, as zel-start would
        (its own session, the root as working folder and argument), and
        waits for its records."""
        log = open(os.path.join(self.root, "logs", "zel_master_app.log"), "ab")
        proc = subprocess.Popen([programs.STAND_IN, os.path.abspath(self.root), *args],
                                cwd=self.root, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        log.close()
        self.servers.append(proc)
        self.assertTrue(wait_until(lambda: len(self.records()) == 2 and self.master_pid() == proc.pid),
                        "the stand-in server did not write its records")
        return proc.pid

    def test_copied_running_instance(self):
        self.create()
        original = self.root
        pid = self.serve()
        before = stand_in_processes(original)
        self.assertEqual(len(before), 4)
        copy = os.path.join(self.base, "copy")
        subprocess.run(["cp", "-a", original, copy], check=True, timeout=60)
        self.roots.append(copy)

        r = self.tool("zel-status", copy, "--explain")
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        self.assertIn("State: impostor", r.stdout)
        self.assertIn(f"not the instance's: it belongs to the instance at {os.path.realpath(original)}, "
                      "whose records name it", r.stdout)

        r = self.tool("zel-stop", copy, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Not killing the master (pid {pid}): not the instance's", r.stderr)
        self.assertTrue(r.stdout.endswith("No process of the instance was alive; deleted the files of its run.\n"),
                        r.stdout)
        self.assertEqual(stand_in_processes(original), before)
        r = self.tool("zel-status", original)
        self.assertEqual(r.returncode, 0, r.stderr)

        # Its copied records are gone; copy them again and insist: force
        # never signals what is proven to be another instance's.
        subprocess.run(["rm", "-rf", copy], check=True, timeout=60)
        subprocess.run(["cp", "-a", original, copy], check=True, timeout=60)
        r = self.tool("zel-stop", copy, "--kill", "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Not killing the master (pid {pid}): not the instance's: it belongs to the instance at", r.stderr)
        self.assertEqual(stand_in_processes(original), before)

    def test_server_removes_only_files_it_wrote(self):
        self.create()
        run = os.path.join(self.root, "run")
        precious = os.path.join(self.base, "precious")
        with open(precious, "w") as f:
            f.write("keep\n")

        def plant(path, text=None):
            if text is None:
                os.symlink(precious, path)
            else:
                with open(path, "w") as f:
                    f.write(text)

        # Before the start: a stale PID file of an earlier run goes; a link
        # under such a name and files under other names stay.
        plant(os.path.join(run, "worker_7.pid"), "12345\n")
        plant(os.path.join(run, "worker_8.pid"))
        plant(os.path.join(run, "worker_notes"), "notes\n")
        # Under a name this run writes, a link and another user's file are
        # not removed but replaced by the run's own file: the new file is
        # renamed over the name, so the link's target stays as it was.
        plant(os.path.join(run, "worker_0.pid"))
        plant(os.path.join(run, "logger.pid"), "54321\n")
        os.chown(os.path.join(run, "logger.pid"), 4242, 4242)
        proc = self.serve()
        self.assertEqual(sorted(os.listdir(run)),
                         ["logger.pid", "worker_0.pid", "worker_1.pid", "worker_8.pid", "worker_notes"])
        for name in ("logger.pid", "worker_0.pid"):
            st = os.lstat(os.path.join(run, name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual(st.st_uid, os.geteuid(), name)
            with open(os.path.join(run, name)) as f:
                self.assertIn(int(f.read()), stand_in_processes(self.root), name)
        with open(precious) as f:
            self.assertEqual(f.read(), "keep\n")

        # While it runs, some of its files are replaced by others' and by
        # links: at its exit it removes only those still its own.
        other = os.path.join(self.base, "other")
        plant(other, "someone else's\n")
        os.replace(other, os.path.join(run, "worker_0.pid"))
        sockets = sorted(self.socket_files())
        self.assertEqual(len(sockets), 2)
        socket_folder = os.path.join(self.root, ".zel_socket")
        os.unlink(os.path.join(socket_folder, sockets[0]))
        plant(os.path.join(socket_folder, sockets[0]))
        endpoint = os.path.join(self.root, ".zel_control_endpoint")
        os.unlink(endpoint)
        plant(endpoint)
        os.kill(proc, signal.SIGTERM)
        self.servers[-1].wait(timeout=60)

        self.assertEqual(sorted(os.listdir(run)), ["worker_0.pid", "worker_8.pid", "worker_notes"])
        with open(os.path.join(run, "worker_0.pid")) as f:
            self.assertEqual(f.read(), "someone else's\n")
        self.assertEqual(os.listdir(socket_folder), [sockets[0]])
        self.assertTrue(os.path.islink(endpoint))
        self.assertFalse(os.path.lexists(os.path.join(self.root, ".zel_master_pid")))
        with open(precious) as f:
            self.assertEqual(f.read(), "keep\n")

    def test_plain_stop_that_leaves_a_master_of_the_instance_fails(self):
        # A second master in the root that no record names: the stop command
        # ends the recorded one, and the stop says what still lives.
        self.create()
        self.assertEqual(self.tool("zel-start", self.root).returncode, 0)
        code = "import ctypes, sys, time; ctypes.CDLL(None).prctl(15, sys.argv[1].encode()); time.sleep(600)"
        other = subprocess.Popen([sys.executable, "-c", code, "zel_master_app"], cwd=self.root,
                                 stdin=subprocess.DEVNULL)
        self.servers.append(other)
        self.assertTrue(wait_until(lambda: (proc_stat(other.pid) or ("",))[0] == "zel_master_app"))
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"Processes of the instance are still alive: the master (pid {other.pid}).", r.stderr)
        self.assertEqual(list(stand_in_processes(self.root)), [other.pid])
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assert_cleaned_up()

    def test_younger_process_is_signalled_only_when_forced(self):
        self.create()
        # Processes with the server's names, in the root, that started hours
        # after the records naming them were written: by the clocks their IDs
        # were reused, so they are in doubt.
        code = "import ctypes, sys, time; ctypes.CDLL(None).prctl(15, sys.argv[1].encode()); time.sleep(600)"
        impostors = []
        for name in ("zel_master_app", "zel_worker_app"):
            proc = subprocess.Popen([sys.executable, "-c", code, name], cwd=self.root,
                                    stdin=subprocess.DEVNULL)
            self.servers.append(proc)
            self.assertTrue(wait_until(lambda: (proc_stat(proc.pid) or ("",))[0] == name))
            impostors.append(proc)
        info = self.info()
        with open(info["master_pid_file"], "w") as f:
            f.write(f"{impostors[0].pid}\n")
        with open(info["control_endpoint_file"], "w") as f:
            f.write(f"127.0.0.1:{free_port()}\n")
        worker_file = os.path.join(self.root, "run", "worker_0.pid")
        with open(worker_file, "w") as f:
            f.write(f"{impostors[1].pid}\n")
        hours_ago = time.time() - 3 * 3600
        os.utime(worker_file, (hours_ago, hours_ago))

        for args, forced in ((["--kill"], False), (["--kill-after", "--timeout", "2"], False),
                             (["--kill", "--force"], True)):
            with self.subTest(args=args):
                with open(info["master_pid_file"], "w") as f:
                    f.write(f"{impostors[0].pid}\n")
                os.utime(info["master_pid_file"], (hours_ago, hours_ago))
                r = self.tool("zel-stop", self.root, *args)
                if not forced:
                    # Not signalled, and the records stay while they live.
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    for proc, role in zip(impostors, ("the master", "a worker")):
                        self.assertIn(f"Not killing {role} (pid {proc.pid}): in doubt: "
                                      "it started 3 h after its PID file was written", r.stderr)
                        self.assertIsNone(proc.poll(), args)
                    self.assertIn('Run "zel-stop --kill --force" once you are sure', r.stderr)
                    self.assertTrue(os.path.exists(info["master_pid_file"]))
                else:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    for proc in impostors:
                        proc.wait(timeout=30)
                    self.assertFalse(os.path.exists(info["master_pid_file"]))

    def test_failed_start_ends_what_it_launched(self):
        self.create()
        r = self.tool("zel-start", self.root, "--test-fault", "never-answer", "--timeout", "2")
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"The server \(pid [0-9]+\) did not answer properly\.")
        self.assertIn("Terminated it and the processes it started", r.stderr)
        # What it did is said, and what is left: no advice to do it again.
        self.assertIn("\nNothing of its run is left.\n", r.stderr)
        self.assertNotIn("zel-stop", r.stderr)
        self.assertIn("Last lines of ", r.stderr)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)), stand_in_processes(self.root))

    def test_broken_configuration(self):
        for how in (["zel-stop"], ["zel-stop", "--kill"], ["zel-stop", "--kill-after", "--timeout", "10"]):
            with self.subTest(how=how):
                self.use_root(how[-1].strip("-") + str(len(how)))
                self.create()
                pid = self.serve()
                with open(os.path.join(self.root, "config", "main_config"), "w") as f:
                    f.write("<settings><unclosed>")
                r = self.tool("zel-status", self.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("The configuration cannot be loaded: ", r.stderr)
                self.assertIn("Assumed the defaults: control endpoint record .zel_control_endpoint", r.stderr)
                r = self.tool(how[0], self.root, *how[1:])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("The configuration cannot be loaded: ", r.stderr)
                self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)),
                                stand_in_processes(self.root))
                self.assertFalse(os.path.exists(os.path.join(self.root, ".zel_master_pid")))
                self.assertNotIn(pid, stand_in_processes(self.root))

    def test_timeout_bounds_every_tool(self):
        self.create()
        self.serve("--fault", "never-answer")
        commands = [["zel-status", "--timeout", "2"], ["zel-start", "--timeout", "2"],
                    ["zel-stop", "--timeout", "2"], ["zel-ctl", "support-info", "--timeout", "2"],
                    ["zel-stop", "--purge", "--timeout", "2"], ["zel-stop", "--kill-after", "--timeout", "2"]]
        for command in commands:
            with self.subTest(command=command):
                # What starting the tool costs on this machine (slow under a
                # sanitizer), measured the same way just before.
                started = time.monotonic()
                self.tool(command[0], "--version")
                startup = time.monotonic() - started
                started = time.monotonic()
                r = self.tool(command[0], self.root, *command[1:])
                took = time.monotonic() - started
                self.assertNotIn("Try '", r.stderr)
                self.assertLess(took, 3.0 + startup,
                                f"{command} took {took * 1000:.0f} ms (start-up {startup * 1000:.0f} ms)")
        self.assertRegex(r.stdout, r"(Not stopped within [0-9.]+ s|The stop command got no answer \(.+\) after [0-9.]+ s)"
                         r": killed the master \(pid [0-9]+\)"
                                   r"[a-z0-9 ,]*, deleted the files of its run\.\n$")
        self.assert_cleaned_up()

    def test_stop_ladder_and_another_instance_on_the_address(self):
        self.create()
        first, first_port = self.root, self.port
        self.serve()
        # A second instance given the same HTTP address: the server there
        # serves the first one.
        self.use_root("second")
        r = self.tool("zel-create", self.root, "--http", f"127.0.0.1:{first_port}")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-which", self.root)
        self.assertEqual(r.returncode, 6, r.stdout + r.stderr)
        self.assertEqual(r.stderr.splitlines()[0], f"The server on 127.0.0.1:{first_port} serves another "
                                                   f"instance: {os.path.abspath(first)}")
        r = self.tool("zel-status", self.root, "--explain")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn(f"HTTP: the server on 127.0.0.1:{first_port} serves another instance: "
                      f"{os.path.abspath(first)}", r.stdout)

        self.root = first
        r = self.tool("zel-stop", self.root, "--kill-after", "--timeout", "20")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^Stopped by the stop command in [0-9.]+ s\.$")
        self.assert_cleaned_up()

    def test_json_keeps_the_bytes_of_the_root(self):
        self.use_root("inst-\udcff-\u00e9")
        self.create()
        r = self.tool("zel-status", self.root, "--json")
        self.assertEqual(r.returncode, 3, r.stderr)
        d = json.loads(r.stdout)["values"]
        self.assertEqual(d["root"].encode("utf-8", "surrogateescape"), os.fsencode(self.root))
        self.assertIn("\\udcff", r.stdout)
        self.assertEqual(d["state"], "stopped")

    def test_dry_run_changes_nothing(self):
        self.create()
        pid = self.serve()
        procs = stand_in_processes(self.root)
        before = snapshot(self.base)
        # Given as a relative root, the files are named by absolute paths
        # as everywhere else.
        r = self.tool("zel-stop", os.path.basename(self.root), "--kill", "--dry-run", cwd=self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Would kill the master (pid {pid}): the instance's.", r.stdout)
        self.assertEqual(sum(line.startswith("Would kill ") for line in r.stdout.splitlines()), 4)
        self.assertIn(f"Would delete {self.root}/.zel_master_pid (master PID record).", r.stdout)
        for line in r.stdout.splitlines():
            if line.startswith("Would delete "):
                self.assertTrue(line.startswith(f"Would delete {self.root}/"), line)
        self.assertEqual(snapshot(self.base), before)
        self.assertEqual(stand_in_processes(self.root), procs)
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))

        # Records of a run whose processes are gone: what --purge would delete.
        info = self.info()
        with open(info["master_pid_file"], "w") as f:
            f.write(f"{pid}\n")
        with open(info["control_endpoint_file"], "w") as f:
            f.write(f"127.0.0.1:{free_port()}\n")
        r = self.tool("zel-status", self.root)
        self.assertEqual((r.returncode, r.stdout.strip()), (1, LEFT_BEHIND))
        before = snapshot(self.base)
        r = self.tool("zel-stop", os.path.basename(self.root), "--purge", "--dry-run", cwd=self.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("Would delete ")],
                         [f"Would delete {info['control_endpoint_file']} (control endpoint record).",
                          f"Would delete {info['master_pid_file']} (master PID record)."])
        self.assertEqual(snapshot(self.base), before)


class CommandLineTest(ToolTestCase):
    def test_help_version_and_usage_errors(self):
        for name in programs.TOOLS:
            with self.subTest(tool=name):
                r = self.tool(name, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"Usage: {name} ROOT", r.stdout)
                self.assertIn("--verbose", r.stdout)
                r = self.tool(name, "--version")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertRegex(r.stdout, rf"^{name} \d+\.\d+\.\d+ \(libqozel_instance \d+\.\d+\.\d+\.\d+, built ")
                r = self.tool(name, self.root, "--no-such-option")
                self.assertEqual(r.returncode, 4 if name == "zel-status" else 2)
                self.assertIn("--no-such-option", r.stderr)
                # --help and --version answer whatever else is given, in
                # any order; after "--" they are roots.
                for args, shown in [(["--help", "--bogus"], "Usage: "), (["--bogus", "--help"], "Usage: "),
                                    (["-h", "--timeout", "-3"], "Usage: "), (["-qh"], "Usage: "),
                                    ([self.root, "--kill", "--purge", "--help"], "Usage: "),
                                    (["--version", "--bogus"], f"{name} "), (["--no-root-given", "--version"], f"{name} ")]:
                    r = self.tool(name, *args)
                    self.assertEqual((r.returncode, r.stderr), (0, ""), args)
                    self.assertTrue(r.stdout.startswith(shown), (args, r.stdout))
        # After "--" a --help is a root: the tools that only read tell that
        # no such folder exists (in a folder of the test's own).
        os.makedirs(self.base, exist_ok=True)
        for name, code in [("zel-info", 1), ("zel-status", 4)]:
            r = self.tool(name, "--", "--help", cwd=self.base)
            self.assertEqual(r.returncode, code, r.stdout)
            self.assertNotIn("Usage: ", r.stdout)
            self.assertIn("--help does not exist", r.stderr)

    def test_errors_are_the_library_messages(self):
        # A folder that holds no instance is said to be none (with -v, the
        # library's version file sentence before), and nothing is written
        # into the folder.
        os.makedirs(self.root)
        version_file = os.path.join(self.root, ".zel_version")
        library = (f'unknown instance version -- error when open file "{version_file}" '
                   "No such file or directory: failed to open the instance version file")
        message = f"{self.root} is not an instance folder (it has no .zel_version)"
        for name, code in [("zel-info", 1), ("zel-start", 1), ("zel-stop", 1)]:
            r = self.tool(name, self.root)
            self.assertEqual((r.returncode, r.stderr.strip()), (code, message), name)
            r = self.tool(name, "-v", self.root)
            told = [l for l in r.stderr.splitlines() if not re.match(STEP_LINE.format(tool=name), l)]
            self.assertEqual((r.returncode, told), (code, [library, message]), name)
        # zel-status tells the state with its remedy; -v adds the evidence,
        # the library's sentence among it.
        r = self.tool("zel-status", self.root)
        self.assertEqual((r.returncode, r.stderr.splitlines()),
                         (4, [message, 'Check the path; "zel-create" makes a new instance.']))
        r = self.tool("zel-status", "-v", self.root)
        self.assertEqual(r.returncode, 4)
        self.assertIn(message, r.stderr.splitlines())
        self.assertIn("Reason: " + library, r.stderr.splitlines())
        self.assertEqual(os.listdir(self.root), [])
        os.rmdir(self.root)
        self.create()
        r = self.tool("zel-ctl", self.root, "profile", "sideways")
        self.assertEqual(r.returncode, 2)
        for args in (["zel-stop", "--kill", "--purge"], ["zel-stop", "--timeout", "-1"],
                     ["zel-start", "--timeout", "nan"], ["zel-ctl", "support-info", "--timeout", "x"],
                     ["zel-ctl", "statistics", "-x"], ["zel-ctl"], ["zel-create", "--http", "host"]):
            r = self.tool(args[0], self.root, *args[1:])
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(f"Try '{args[0]} --help'.", r.stderr)
        self.use_root("no-http")
        r = self.tool("zel-create", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stderr.strip()),
                         (1, "No HTTP address is configured for this instance, but the requested "
                             "operation requires one"))


    def test_configuration_check(self):
        # zel-info --check lists what the reader passes over, where it
        # begins; a clean file exits 0, a broken one as every tool reports
        # it.
        self.create()
        config = os.path.join(self.root, "config", "main_config")
        r = self.tool("zel-info", self.root, "--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"{config}: nothing in it is ignored.\n", ""))
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<http>", "<htpp>").replace("</http>", "</htpp>")
                    .replace("<log>", "<log>\n    <severity>info</severity>\n    <severity>debug</severity>"))
        # Silently dropped by the reader: no HTTP address, one severity.
        self.assertIsNone(self.info()["http"])
        r = self.tool("zel-info", self.root, "--check")
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            f"{config}:4:3: element <htpp> in <main-config> is ignored: no setting has this name (known here: "
            "<http>, <auto-deploy>, <control>, <vak>, <restart-worker> and <log>)",
            f"{config}:12:5: element <severity> in <main-config><log> is ignored: only the first <severity> is read"])
        r = self.tool("zel-info", self.root, "--check", "--json")
        self.assertEqual(r.returncode, 7, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual((out["outcome"], out["exit_code"]), ("ignored-settings", 7))
        self.assertEqual([(i["kind"], i["name"], i["parent"], i["file"], i["line"], i["column"])
                          for i in out["values"]["ignored"]],
                         [("element", "htpp", "<main-config>", config, 4, 3),
                          ("element", "severity", "<main-config><log>", config, 12, 5)])
        with open(config, "w") as f:
            f.write("<main-config>\n  <log>\n")
        r = self.tool("zel-info", self.root, "--check")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", f"{config}:3:1: input ended before all started tags were ended; last tag "
                                 "started is 'log'\n"))
        self.use_root("legacy")
        self.create("--legacy")
        r = self.tool("zel-info", self.root, "--check")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-info", self.root, "--check", "--history")
        self.assertEqual(r.returncode, 2, r.stderr)


JSON_TOOLS = ["zel-create", "zel-info", "zel-which", "zel-ctl", "zel-status", "zel-start", "zel-stop", "zel-restart"]
ENVELOPE = ["tool", "root", "outcome", "exit_code", "exit_meaning", "message", "values"]
STEP_LINE = r"^{tool} \[\d+\.\d ms\] "


class ConventionsTest(ToolTestCase):
    """The conventions every tool shares: --json in one shape for any root,
    -q, -v that says where, and the exit codes."""

    def run_json(self, name, *args):
        """Runs a tool with --json: standard output is exactly one JSON
        object of the documented shape, in valid UTF-8, whose exit code is
        the process's."""
        r = self.tool(name, *args, "--json")
        raw = r.stdout.encode("utf-8", "surrogateescape")
        raw.decode("utf-8")  # strict: the JSON text itself is valid UTF-8
        self.assertEqual(raw.count(b"\n"), 1, r.stdout)
        doc = json.loads(r.stdout)
        self.assertEqual(list(doc), ENVELOPE, r.stdout)
        self.assertEqual((doc["tool"], doc["exit_code"]), (name, r.returncode), r.stdout)
        self.assertIsInstance(doc["outcome"], str)
        self.assertIsInstance(doc["exit_meaning"], str)
        # What went to standard error, or null when nothing did (the
        # warning of an unreachable system log left out of both).
        doc["message"] = programs.without_log_warning(doc["message"] or "").rstrip("\n") or None
        self.assertEqual(doc["message"], r.stderr.rstrip("\n") or None)
        return doc

    def check_every_tool_json(self):
        abs_root = os.path.abspath(self.root)
        doc = self.run_json("zel-create", self.root, "--http", f":{self.port}")
        self.assertEqual((doc["outcome"], doc["root"]), ("done", abs_root))
        self.assertEqual(doc["values"]["http"], f":{self.port}")
        self.assertEqual(doc["values"]["http_resolved"], f"127.0.0.1:{self.port}")
        self.assertEqual(doc["values"]["pid_root"], os.path.join(abs_root, "run"))

        info = self.run_json("zel-info", self.root)["values"]
        self.assertEqual(info["root"], abs_root)
        self.assertEqual(info["socket_root"], os.path.join(abs_root, ".zel_socket"))
        self.assertEqual(info["defaults"], ["socket_root", "server_program"])
        # The bytes of the root come back from the escaped text.
        self.assertEqual(os.fsencode(info["config_file"]),
                         os.fsencode(abs_root) + b"/config/main_config")

        doc = self.run_json("zel-which", self.root)
        self.assertEqual((doc["exit_code"], doc["outcome"]), (3, "not-running"))
        self.assertIsNone(doc["values"]["instance_root"])
        doc = self.run_json("zel-ctl", self.root, "statistics", "x")
        self.assertEqual((doc["exit_code"], doc["values"]["status"]), (3, None))
        doc = self.run_json("zel-status", self.root)
        self.assertEqual((doc["root"], doc["outcome"], doc["values"]["state"]), (abs_root, "stopped", "stopped"))
        self.assertEqual(os.fsencode(doc["values"]["master_pid_file"]),
                         os.fsencode(abs_root) + b"/.zel_master_pid")

        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = self.run_json("zel-which", self.root)
        self.assertEqual((doc["outcome"], doc["values"]["instance_root"]), ("done", abs_root))
        doc = self.run_json("zel-status", self.root)
        self.assertEqual((doc["outcome"], doc["values"]["master_pid"]), ("running", self.master_pid()))
        doc = self.run_json("zel-ctl", self.root, "support-info")
        values = doc["values"]
        self.assertEqual((values["status"], values["master_pid"]), (0, self.master_pid()))
        self.assertIn("instance root: " + abs_root, values["texts"][0])
        self.assertEqual(values["control_endpoint"], self.info()["control_endpoint"])
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)

        # The refusal names the root as standard error shows it, rendered
        # for the terminal (a plain root as it is), and the envelope's
        # message repeats that text.
        doc = self.run_json("zel-create", self.root)
        self.assertEqual(doc["outcome"], "failed")
        r = self.tool("zel-create", self.root)
        self.assertEqual(doc["message"], r.stderr.rstrip("\n"))
        self.assertTrue(doc["message"].startswith("An instance already exists at "), doc["message"])
        if abs_root.isprintable() and "\\" not in abs_root:
            self.assertIn("An instance already exists at " + abs_root + " ", doc["message"])
        for raw in ("\t", "\udcff"):
            self.assertNotIn(raw, doc["message"])

    def test_json_for_an_ordinary_root_and_one_that_is_not_utf8(self):
        for name in ("plain", os.fsdecode(b"odd-\xff\xfe-caf\xc3\xa9-\xf0\x9f\x98\x80-\xed\xb2\x80\t \\\"q\"")):
            with self.subTest(root=name):
                self.use_root(name)
                self.check_every_tool_json()
        # A usage error with --json is a JSON object too.
        doc = self.run_json("zel-ctl", self.root, "profile", "sideways")
        self.assertEqual((doc["exit_code"], doc["outcome"]), (2, "usage"))
        # The envelope names the root given, also when the parser stopped
        # before it (an option's value is no root); without one it is null.
        abs_root = os.path.abspath(self.root)
        for args, root in [([self.root, "--no-such-option"], abs_root), (["--no-such-option", self.root], abs_root),
                           (["--timeout", "3", "--no-such-option", self.root], abs_root),
                           (["--no-such-option"], None)]:
            doc = self.run_json("zel-info", *args)
            self.assertEqual((doc["exit_code"], doc["root"]), (2, root), args)

    def test_text_and_json_show_the_same_values(self):
        r = self.tool("zel-create", self.root, "--http", f":{self.port}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"http address:   127.0.0.1:{self.port} (configured as :{self.port})", r.stdout)
        r = self.tool("zel-info", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = dict(line.split(": ", 1) for line in r.stdout.splitlines())
        text = {label.strip(): value.strip() for label, value in text.items()}
        info = self.info()
        for label, key in [("instance root", "root"), ("pid folder", "pid_root"),
                           ("socket folder", "socket_root"), ("log folder", "log_root"),
                           ("http address", "http"), ("http address resolved", "http_resolved"),
                           ("server program", "server_program"), ("master pid file", "master_pid_file")]:
            shown = text[label]
            if key in info["defaults"]:
                self.assertTrue(shown.endswith(" (default)"), shown)
                shown = shown[:-len(" (default)")]
            self.assertEqual(shown, info[key], label)
            if key.endswith("_root") or key.endswith("_file") or key == "server_program":
                self.assertTrue(os.path.isabs(shown), shown)
        self.assertEqual((text["http address"], text["http address resolved"]),
                         (f":{self.port}", f"127.0.0.1:{self.port}"))
        self.assertEqual((text["recorded master pid"], info["master_pid"]), ("(none)", None))

    def test_quiet_writes_nothing(self):
        self.create()
        cases = [  # (tool, arguments, exit code) on a stopped instance, then running
            ("zel-info", [], 0), ("zel-status", [], 3), ("zel-status", ["--explain"], 3), ("zel-which", [], 3),
            ("zel-ctl", ["statistics"], 3), ("zel-stop", [], 0), ("zel-start", [], 0),
            ("zel-status", [], 0), ("zel-status", ["--explain"], 0), ("zel-ctl", ["profile-status"], 0),
            ("zel-which", [], 0),
            ("zel-start", [], 0), ("zel-stop", [], 0),
            ("zel-ctl", ["profile", "sideways"], 2), ("zel-info", ["--no-such-option"], 2),
            ("zel-status", ["--no-such-option"], 4), ("zel-info", ["-v"], 2),
            ("zel-create", [], 1),
        ]
        for i, (name, args, code) in enumerate(cases):
            with self.subTest(tool=name, args=args):
                r = self.tool(name, self.root, ("-q", "--quiet")[i % 2], *args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (code, "", ""))
        self.assert_cleaned_up()

    def test_verbose_says_where(self):
        self.create()
        abs_root = os.path.abspath(self.root)
        for name, args in [("zel-info", []), ("zel-which", [])]:
            r = self.tool(name, self.root, "-v", *args)
            steps = [l for l in r.stderr.splitlines() if re.match(STEP_LINE.format(tool=name), l)]
            self.assertTrue(any(abs_root + "/.zel_version" in l for l in steps), r.stderr)
            self.assertTrue(any(abs_root + "/.zel_lock" in l for l in steps), r.stderr)
            self.assertRegex(steps[-1], r"finished in \d+\.\d ms: exit \d+ \(")
        self.assertIn(f"asking the server on 127.0.0.1:{self.port} for GET /control/instance_root",
                      r.stderr)

        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        endpoint = self.info()["control_endpoint"]
        r = self.tool("zel-ctl", self.root, "-v", "statistics")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        # The tool's lines say where, around the library's own lines: the
        # diagnosis that attributes the server to the instance, then the
        # command.
        diagnosed = lines.index("State: running")
        self.assertRegex(lines[diagnosed - 1], STEP_LINE.format(tool="zel-ctl") + "diagnosing the instance$")
        at = lines.index("Connecting to server's control socket...")
        self.assertGreater(at, diagnosed)
        self.assertEqual(lines[at:at + 2], ["Connecting to server's control socket...", "done: Success (0)"])
        self.assertRegex(lines[at - 1], STEP_LINE.format(tool="zel-ctl") +
                         re.escape(f"sending statistics to the server at {endpoint}") + "$")
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_start_stop_restart_json(self):
        self.create()
        doc = self.run_json("zel-start", self.root)
        v = doc["values"]
        pid = self.master_pid()
        self.assertEqual((doc["outcome"], v["started"], v["pid"], v["launched_pid"], v["kept"]),
                         ("done", True, pid, pid, False), doc)
        self.assertEqual(v["before"]["state"], "stopped")
        self.assertEqual(v["log_file"], os.path.join(os.path.abspath(self.root), "logs", "zel_master_app.log"))
        self.assertTrue(os.path.isfile(v["log_file"]))
        self.assertRegex(v["answer"], r"^running, 2 workers")
        # Already in effect: nothing launched, the running master named.
        v = self.run_json("zel-start", self.root)["values"]
        self.assertEqual((v["started"], v["pid"], v["launched_pid"], v["before"]["state"]),
                         (False, pid, None, "running"))

        # The plan of a dry run, as values; nothing changes.
        procs = stand_in_processes(self.root)
        before = snapshot(self.base)
        doc = self.run_json("zel-stop", self.root, "--kill", "--dry-run")
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["mode"], v["dry_run"], v["changed"], v["would_change"], v["after"]),
                         (0, "kill", True, False, True, None))
        plan = v["plan"]
        self.assertEqual(sorted((p["pid"], p["signal"], p["signalled"], p["verdict"]) for p in plan["processes"]),
                         sorted((p, True, None, "instance") for p in procs))
        self.assertEqual([p["role"] for p in plan["processes"]][0], "master")
        self.assertIn({"path": self.info()["master_pid_file"], "what": "master PID record", "deleted": False},
                      plan["files"])
        self.assertEqual((plan["keep_files"], plan["keep_reason"]), (False, None))
        self.assertEqual(snapshot(self.base), before)
        self.assertEqual(stand_in_processes(self.root), procs)

        doc = self.run_json("zel-restart", self.root)
        v = doc["values"]
        self.assertEqual(doc["exit_code"], 0, doc)
        self.assertEqual(v["stop"], {"answered": True, "status": 0, "text": "stopping", "error": None, "exited": True})
        self.assertEqual((v["before"]["master_pid"], v["between"]["state"], v["started"]), (pid, "stopped", True))
        self.assertNotEqual(v["pid"], pid)
        self.assertEqual(v["pid"], self.master_pid())
        pid = v["pid"]

        doc = self.run_json("zel-stop", self.root)
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["mode"], v["changed"], v["stop"]["exited"], v["plan"]),
                         (0, "stop", True, True, None))
        self.assertEqual((v["before"]["state"], v["before"]["master_pid"], v["after"]["state"]),
                         ("running", pid, "stopped"))
        self.assert_cleaned_up()
        # Already stopped: nothing changed, no state after is taken.
        v = self.run_json("zel-stop", self.root)["values"]
        self.assertEqual((v["changed"], v["stop"], v["after"], v["before"]["state"]), (False, None, None, "stopped"))
        # Text output is as ever without --json.
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^Server started \(pid \d+\): running, 2 workers, up \d+s\nLog: .*\n$")
        r = self.tool("zel-stop", self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "Server stopped (status 0): stopping\n"))

    def test_refusals_kills_and_purges_in_json(self):
        self.create()
        doc = self.run_json("zel-start", self.root, "--test-fault", "never-answer", "--keep", "--timeout", "3")
        v = doc["values"]
        pid = self.master_pid()
        self.assertEqual((doc["exit_code"], v["started"], v["launched_pid"], v["pid"], v["kept"]),
                         (1, False, pid, None, True), doc)
        self.assertIn(f"The server (pid {pid}) did not answer properly.", doc["message"])
        # The diagnosis that refuses the start, and its sentence in the message.
        doc = self.run_json("zel-start", self.root)
        d = doc["values"]["before"]
        self.assertEqual((doc["exit_code"], doc["values"]["started"], d["state"], d["remedy_action"]),
                         (1, False, "wedged", "kill"))
        self.assertTrue(doc["message"].startswith(d["summary"]), doc)
        doc = self.run_json("zel-stop", self.root)
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["changed"], v["stop"], v["before"]["state"]), (1, False, None, "wedged"))

        doc = self.run_json("zel-stop", self.root, "--kill")
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["changed"], v["after"]["state"]), (0, True, "stopped"), doc)
        master = [p for p in v["plan"]["processes"] if p["role"] == "master"]
        self.assertEqual([(p["pid"], p["signal"], p["signalled"]) for p in master], [(pid, True, True)])
        self.assertTrue(v["plan"]["files"])
        for f in v["plan"]["files"]:
            self.assertTrue(f["deleted"], f)
            self.assertFalse(os.path.lexists(f["path"]), f)
        self.assert_cleaned_up()

        # A crash (the master killed, its children end with it): what a
        # purge would delete, then deletes.
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.master_pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)), stand_in_processes(self.root))
        before = snapshot(self.base)
        doc = self.run_json("zel-stop", self.root, "--purge", "--dry-run")
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["before"]["state"], v["changed"], v["would_change"]),
                         (0, "crashed", False, True), doc)
        self.assertEqual((v["plan"]["kind"], v["plan"]["processes"], v["plan"]["keep_files"]), ("purge", [], False))
        self.assertEqual(sorted(f["path"] for f in v["plan"]["files"]), sorted(f["path"] for f in v["before"]["files"]))
        self.assertEqual(snapshot(self.base), before)
        doc = self.run_json("zel-stop", self.root, "--purge")
        v = doc["values"]
        self.assertEqual((doc["exit_code"], v["changed"], v["after"]["state"]), (0, True, "stopped"), doc)
        self.assertTrue(all(f["deleted"] for f in v["plan"]["files"]))
        self.assertEqual(self.records(), [])

    def test_exit_code_table_in_every_help(self):
        tables = set()
        for name in programs.TOOLS:
            r = self.tool(name, "--help")
            tables.add(r.stdout[r.stdout.index("Exit codes"):])
        self.assertEqual(len(tables), 1, tables)
        rows = [line.split()[0] for line in tables.pop().splitlines()[3:]
                if not line.startswith("   ")]
        self.assertEqual(rows, ["0", "1", "2", "3", "4", "5", "6", "7"])


METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\} (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')
STATES = ["running", "stopped", "crashed", "wedged", "impostor", "busy", "foreign_host",
          "not_an_instance", "unreadable", "unknown"]


def parse_metrics(text):
    """Parses the text exposition format strictly: every family has its HELP
    and TYPE lines before its samples, each family's samples are together,
    label values use only the format's escapes. Returns {name: [(labels,
    value)]}, label values as bytes (escapes and %XX undone)."""
    families, current, declared = {}, None, {}
    assert text.endswith("\n"), "the text ends with a line feed"
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name, help_text = line[7:].split(" ", 1)
            assert name not in declared and help_text, line
            declared[name] = "help"
            current = name
        elif line.startswith("# TYPE "):
            name, kind = line[7:].split(" ")
            assert (name, declared.get(name), kind) == (current, "help", "gauge"), line
            declared[name] = "type"
            families[name] = []
        else:
            m = METRIC_LINE.match(line)
            assert m, f"not a sample line: {line!r}"
            assert m.group(1) == current and declared[current] == "type", line
            labels = {}
            for key, raw in LABEL.findall(m.group(2)):
                text_value = re.sub(r"\\(.)", lambda e: {"n": "\n"}.get(e.group(1), e.group(1)), raw)
                labels[key] = urllib.parse.unquote_to_bytes(text_value)
            families[current].append((labels, float(m.group(3))))
    return families


def official_parser():
    """A Python interpreter that has the Prometheus client's text parser, or
    None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import prometheus_client.parser"], capture_output=True, timeout=60).returncode == 0:
            return python
    return None


class FleetTest(ToolTestCase):
    """zel-status over several roots in one run, and its metrics."""

    def make(self, name, state):
        self.use_root(name)
        self.create()
        if state in ("running", "crashed"):
            r = self.tool("zel-start", self.root)
            self.assertEqual(r.returncode, 0, r.stderr)
        if state == "crashed":
            pid = self.master_pid()
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        return self.root

    def test_several_roots_exit_with_the_worst_state(self):
        running, stopped, crashed = (self.make(n, n) for n in ("running", "stopped", "crashed"))
        missing = os.path.join(self.base, "missing")
        # Worst first: unknown (4), then crashed (1), then stopped (3), then running (0).
        for roots, code in [([running], 0), ([running, stopped], 3), ([stopped, running], 3),
                            ([running, crashed, stopped], 1), ([crashed, stopped], 1),
                            ([missing, running, crashed], 4)]:
            with self.subTest(roots=[os.path.basename(r) for r in roots]):
                r = self.tool("zel-status", *roots)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                if len(roots) > 1:
                    lines = r.stdout.splitlines()
                    self.assertEqual([l.split(": ", 1)[0] for l in lines], roots, r.stdout)
                r = self.tool("zel-status", "--json", *roots)
                self.assertEqual(r.returncode, code, r.stderr)
                docs = [json.loads(line) for line in r.stdout.splitlines()]
                self.assertEqual([d["root"] for d in docs], roots)
                self.assertEqual(max(badness(d["exit_code"]) for d in docs), badness(code))
        r = self.tool("zel-status", running, crashed)
        self.assertRegex(r.stdout, rf"^{re.escape(running)}: The server is running \(pid \d+\)")
        self.assertIn(f"{crashed}: The server is not running, but files", r.stdout)

    def test_metrics(self):
        running = self.make("running", "running")
        pid = self.master_pid()
        stopped = self.make("stopped", "stopped")
        odd = self.make(os.fsdecode(b'odd\n"q"\\-\xff-%-caf\xc3\xa9'), "stopped")
        roots = [running, stopped, odd]
        before = time.time()
        r = self.tool("zel-status", "--metrics", *roots)
        after = time.time()
        self.assertEqual((r.returncode, r.stderr), (3, ""))
        families = parse_metrics(r.stdout)
        self.assertEqual(list(families), ["qozel_instance_state", "qozel_instance_master_pid",
                                          "qozel_instance_state_timestamp_seconds"])
        expected = {running: "running", stopped: "stopped", odd: "stopped"}
        states = {}
        for labels, value in families["qozel_instance_state"]:
            if value == 1:
                states.setdefault(labels["root"], []).append(labels["state"].decode())
            self.assertIn(value, (0, 1))
        self.assertEqual(states, {os.fsencode(r): [s] for r, s in expected.items()})
        self.assertEqual(len(families["qozel_instance_state"]), len(roots) * len(STATES))
        pids = {labels["root"]: value for labels, value in families["qozel_instance_master_pid"]}
        self.assertEqual(pids, {os.fsencode(running): pid, os.fsencode(stopped): 0, os.fsencode(odd): 0})
        for labels, value in families["qozel_instance_state_timestamp_seconds"]:
            self.assertTrue(before - 1 <= value <= after + 1, (value, before, after))
        # The text is UTF-8 whatever bytes the roots hold.
        r.stdout.encode("utf-8", "surrogateescape").decode("utf-8")

        python = official_parser()
        if python is None:
            print("\nthe Prometheus client's parser is not installed; the format was checked by "
                  "this test's own parser only", file=sys.stderr)
            return
        check = subprocess.run(
            [python, "-c", "import sys, prometheus_client.parser as p\n"
                           "fams = list(p.text_string_to_metric_families(sys.stdin.read()))\n"
                           "print(len(fams), sum(len(f.samples) for f in fams))"],
            input=r.stdout.encode("utf-8", "surrogateescape"), capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(check.stdout.decode().split(), ["3", str(len(roots) * (len(STATES) + 2))])

    def test_metrics_name_each_root_that_fails_the_refresh(self):
        # The file holds the states as numbers; the refresh's journal is its
        # standard error, which names each root whose state fails it, and
        # only those.
        wedged = self.make("wedged", "running")
        pid = self.master_pid()
        stopped = self.make("stopped", "stopped")
        missing = os.path.join(self.base, "missing")
        output = os.path.join(self.base, "qozel.prom")
        os.kill(pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_until(lambda: proc_stat(pid)[1] == "T"))
            r = self.tool("zel-status", "--metrics", "--timeout", "2", "--output", output, "--",
                          wedged, missing, stopped)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual((r.returncode, r.stdout), (4, ""), r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertTrue(lines[0].startswith(f"{wedged} (state wedged): The server (pid {pid}) is stopped "
                                            "(signal) and cannot answer: "), lines[0])
        self.assertEqual(lines[1], f"{missing} (state not_an_instance): {missing} does not exist "
                                   "(No such file or directory)")
        with open(output, encoding="utf-8") as f:
            states = {labels["root"]: labels["state"].decode()
                      for labels, value in parse_metrics(f.read())["qozel_instance_state"] if value == 1}
        self.assertEqual(states, {os.fsencode(wedged): "wedged", os.fsencode(missing): "not_an_instance",
                                  os.fsencode(stopped): "stopped"})


def badness(code):
    """The order of zel-status's codes for several roots: 0 < 3 < 1 < 4."""
    return [0, 3, 1, 4].index(code)


class WhichTest(ToolTestCase):
    """zel-which against an HTTP server on the instance's address that is not
    the instance's server."""

    def serve(self, status, body):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", self.port), Handler)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        thread.start()

        def stop():
            server.shutdown()
            server.server_close()
            thread.join(timeout=30)
        self.addCleanup(stop)

    def test_answers_that_are_not_an_instance_root(self):
        self.create()
        self.serve(200, b"")
        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", f"The server on the instance's HTTP address at 127.0.0.1:{self.port} "
                                 "answered with an empty instance root.\n"
                                 "Check that the HTTP address in the instance's configuration is its "
                                 "server's.\n"))
        self.use_root("not-found")
        self.create()
        self.serve(404, b"<html><body>Not found</body></html>")
        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, "", "tav-which failed because the HTTP response is not a success: "
                                 '"HTTP/1.0 404 Not Found"\n'))


class MessagesTest(ToolTestCase):
    """Messages that say what is wrong, where, and a remedy that fits."""

    def test_paths_of_the_wrong_kind(self):
        # A root that is a regular file is no folder, for root too (who may
        # not search a file either).
        os.makedirs(self.base, exist_ok=True)
        with open(self.root, "w") as f:
            f.write("not an instance\n")
        for name, code in [("zel-status", 4), ("zel-info", 1), ("zel-start", 1), ("zel-stop", 1),
                           ("zel-which", 1)]:
            with self.subTest(tool=name):
                r = self.tool(name, self.root)
                self.assertEqual((r.returncode, r.stderr.splitlines()[0]), (code, f"{self.root} is not a folder"),
                                 r.stderr)
        # The start names the path that has the wrong kind.
        logs = lambda root: os.path.join(root, "logs")
        cases = [
            ("log file a folder", lambda root: os.makedirs(os.path.join(logs(root), "zel_master_app.log")),
             "Cannot open the server's log file {root}/logs/zel_master_app.log: it is a folder."),
            ("log folder a file", lambda root: (shutil.rmtree(logs(root)), open(logs(root), "w").close()),
             "Cannot use the server's log folder {root}/logs: it is not a folder."),
            ("server program a folder", lambda root: self.edit_config(
                root, "</control>", f"<server-program>{self.base}</server-program></control>"),
             f"Cannot run the server program {self.base}: it is a folder."),
        ]
        for case, damage, message in cases:
            with self.subTest(case=case):
                self.use_root(case.replace(" ", "-"))
                self.create()
                os.makedirs(logs(self.root), exist_ok=True)
                damage(self.root)
                try:
                    r = self.tool("zel-start", self.root)
                    self.assertEqual((r.returncode, r.stderr.strip()), (1, message.format(root=self.root)))
                    self.assertEqual(stand_in_processes(self.root), {})
                finally:
                    # The log is read once the test ends.
                    shutil.rmtree(os.path.join(logs(self.root), "zel_master_app.log"), ignore_errors=True)

    def edit_config(self, root, old, new):
        path = os.path.join(root, "config", "main_config")
        with open(path) as f:
            text = f.read()
        self.assertIn(old, text)
        with open(path, "w") as f:
            f.write(text.replace(old, new))

    def test_an_unusable_endpoint_record_is_named(self):
        self.create()
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.master_pid()
        record = self.info()["control_endpoint_file"]
        wrong = f"the control endpoint record '{record}' does not hold ADDRESS:PORT with a port from 1 to 65535"
        for content, held in [("", "it is empty"), ("garbage\n", 'it holds "garbage"'),
                              ("127.0.0.1:70000\n", 'it holds "127.0.0.1:70000"')]:
            with self.subTest(content=content):
                with open(record, "w") as f:
                    f.write(content)
                r = self.tool("zel-status", self.root, "--timeout", "3")
                self.assertEqual((r.returncode, r.stderr.splitlines()),
                                 (4, [f"The server (pid {pid}) runs, but its control endpoint record cannot be "
                                      f"used: {wrong} ({held}).", KILL_HINT]))
                doc = json.loads(self.tool("zel-status", self.root, "--json").stdout)["values"]
                self.assertEqual(doc["control_endpoint_error"], f"{wrong} ({held})")
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Only the record is left: the crash names it and the purge.
        with open(record, "w") as f:
            f.write("garbage\n")
        r = self.tool("zel-status", self.root)
        self.assertEqual((r.returncode, r.stdout.splitlines()),
                         (1, ["The server is not running, but files from its previous run are left behind; "
                              f'{wrong} (it holds "garbage").', LEFT_BEHIND.splitlines()[1]]))
        # --kill decides from the same state: the record left behind is
        # deleted, not called a stopped instance.
        r = self.tool("zel-stop", self.root, "--kill")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("This instance is stopped.", r.stdout)
        self.assertFalse(os.path.lexists(record))
        self.assertEqual(self.tool("zel-status", self.root).returncode, 3)

    def test_which_names_the_address_and_the_step(self):
        # A peer that resets the connection once it has the request.
        self.create()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(4)
        listener.settimeout(60)
        self.addCleanup(listener.close)

        def reset_one():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(60)
                conn.recv(4096)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        thread = threading.Thread(target=reset_one)
        thread.start()
        r = self.tool("zel-which", self.root)
        thread.join(timeout=60)
        self.assertEqual((r.returncode, r.stderr),
                         (1, f"Asking the server on the instance's HTTP address 127.0.0.1:{self.port} which "
                             "instance root it serves failed while reading the answer's headers (read_until): "
                             "Connection reset by peer.\n"))
        # A host name that does not resolve.
        self.use_root("unresolved")
        self.create()
        MessagesTest.edit_config(self, self.root, 'host="127.0.0.1"', 'host="no-such-host.invalid"')
        r = self.tool("zel-which", self.root)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, rf"^Asking the server on the instance's HTTP address no-such-host\.invalid:{self.port} "
                                   r"which instance root it serves failed while resolving the address \(resolve\): "
                                   r"[^\n]+\.\n$")

    def test_a_stopped_master_is_to_continue(self):
        self.create()
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.master_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_until(lambda: proc_stat(pid)[1] == "T"))
            r = self.tool("zel-status", self.root, "--timeout", "3", "--explain")
            self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
            self.assertTrue(r.stderr.startswith(f"The server (pid {pid}) is stopped (signal) and cannot answer: "),
                            r.stderr)
            self.assertEqual(r.stderr.splitlines()[1:],
                             [f'Run "kill -CONT {pid}" to let it continue; if it then does not answer,',
                              'run "zel-stop --kill" to forcibly terminate the server.'])
            self.assertRegex(r.stdout, rf"(?m)^Process {pid} \(master, from .*\): name zel_master_app, "
                                       r"state stopped \(signal\), .*; the instance's")
            doc = json.loads(self.tool("zel-status", self.root, "--timeout", "3", "--json").stdout)["values"]
            self.assertEqual((doc["state"], doc["remedy_action"]), ("wedged", "resume"))
            self.assertEqual([p["state"] for p in doc["processes"] if p["pid"] == pid], ["stopped (signal)"])
        finally:
            os.kill(pid, signal.SIGCONT)
        # The remedy works.
        self.assertTrue(wait_until(lambda: self.tool("zel-status", self.root).returncode == 0, timeout=60))
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_cleaned_up()


class TerminalTextTest(ToolTestCase):
    """What a peer or a file says reaches a terminal with its control
    characters and its bytes that are not UTF-8 made visible; the JSON form
    keeps it as it is."""

    HOSTILE = "\x1b]0;owned\x07\x1b[2J\u202e"
    SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\u202e"

    def assert_shown_escaped(self, r, stream):
        text = getattr(r, stream)
        self.assertIn(self.SHOWN, text)
        for raw in ("\x1b", "\x07", "\u202e", "\r"):
            self.assertNotIn(raw, r.stdout + r.stderr)

    def test_peer_and_file_text_is_escaped(self):
        self.create()
        r = self.tool("zel-start", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The server's reply lines: it quotes the arguments it was sent.
        r = self.tool("zel-ctl", self.root, "statistics", self.HOSTILE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_shown_escaped(r, "stdout")
        doc = json.loads(self.tool("zel-ctl", self.root, "statistics", self.HOSTILE, "--json").stdout)
        self.assertIn(f'args="{self.HOSTILE}"', doc["values"]["texts"][0])
        r = self.tool("zel-stop", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The log file: a failed start shows its last lines, among them one
        # that a program the server ran might have written.
        with open(os.path.join(self.root, "logs", "zel_master_app.log"), "a") as f:
            f.write("noise " + self.HOSTILE + "\n")
        r = self.tool("zel-start", self.root, "--test-fault", "never-answer", "--timeout", "2")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Last lines of ", r.stderr)
        self.assert_shown_escaped(r, "stderr")

        # The HTTP reply: another server on the address names a root that
        # would rewrite the terminal, ending in a carriage return.
        self.use_root("which")
        self.create()
        body = ("/elsewhere" + self.HOSTILE + "\r").encode()
        WhichTest.serve(self, 200, body)
        r = self.tool("zel-which", self.root)
        self.assertEqual((r.returncode, r.stdout), (6, ""), r.stderr)
        self.assertEqual(r.stderr.splitlines()[0], f"The server on 127.0.0.1:{self.port} serves another instance: "
                                                   f"/elsewhere{self.SHOWN}\\r")
        self.assert_shown_escaped(r, "stderr")
        doc = json.loads(self.tool("zel-which", self.root, "--json").stdout)
        self.assertEqual(doc["values"]["instance_root"], body.decode())

    def test_configuration_values_and_roots_are_escaped(self):
        # A legacy configuration whose log root and control endpoint file
        # name hold the sequences: every line that shows them, -v's
        # included, renders them.
        self.create("--legacy")
        config = os.path.join(self.root, "config", "main_config")
        with open(config) as f:
            text = f.read()
        self.assertIn("--log-root logs\n", text)
        with open(config, "w") as f:
            f.write(text.replace("--log-root logs\n", f"--log-root logs{self.HOSTILE}\n") +
                    f"--control-endpoint-file ep{self.HOSTILE}\n")
        r = self.tool("zel-start", "-v", self.root)
        self.addCleanup(lambda: self.tool("zel-stop", "--kill", self.root))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Log: {self.root}/logs{self.SHOWN}/zel_master_app.log", r.stdout.splitlines())
        self.assertIn(f"{self.root}/ep{self.SHOWN} and ", r.stderr)
        self.assert_shown_escaped(r, "stderr")
        for args in (["zel-info", "-v", self.root], ["zel-ctl", "-v", self.root, "statistics"],
                     ["zel-which", "-v", self.root], ["zel-stop", "-v", self.root]):
            with self.subTest(args=args):
                r = self.tool(*args)
                self.assertIn(f"{self.root}/ep{self.SHOWN}", r.stderr)
                self.assert_shown_escaped(r, "stderr")

        # A root that holds them: zel-create's refusal of an existing
        # instance, and zel-info --check.
        self.use_root("r" + self.HOSTILE)
        self.create()
        for args, stream in ((["zel-create", self.root], "stderr"), (["zel-create", "-v", self.root], "stderr"),
                             (["zel-info", "--check", self.root], "stdout"),
                             (["zel-info", "--check", "-v", self.root], "stderr")):
            with self.subTest(args=args):
                r = self.tool(*args)
                self.assert_shown_escaped(r, stream)
        # A usage error that quotes the command line.
        r = self.tool("zel-info", "--history", self.root)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assert_shown_escaped(r, "stderr")
        r = self.tool("zel-create", self.root)
        self.assertEqual((r.returncode, r.stderr.splitlines()[0]),
                         (1, f"An instance already exists at {os.path.dirname(self.root)}/r{self.SHOWN} "
                             "(it has .zel_version); zel-create does not overwrite it."))
        self.use_root("n" + self.HOSTILE)
        r = self.tool("zel-create", "-v", self.root, "--http", f"127.0.0.1:{self.port}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_shown_escaped(r, "stdout")
        self.assert_shown_escaped(r, "stderr")


class OutputTest(ToolTestCase):
    """What the tools write: a failed write to standard output is an error,
    zel-status --output replaces its file atomically, and a root spelt
    twice is answered once."""

    def to_full(self, name, *args):
        """Runs a tool with its standard output on /dev/full."""
        with open("/dev/full", "w") as full:
            result = subprocess.run([os.path.join(programs.BIN_DIR, name), *args], stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=60,
                                    stdin=subprocess.DEVNULL)
        reap_orphans()
        return result

    def test_a_failed_write_to_standard_output_is_an_error(self):
        self.create()
        other = os.path.join(self.base, "other")
        cases = [(t, "--help") for t in programs.TOOLS] + [(t, "--version") for t in programs.TOOLS] + [
            ("zel-create", other),
            ("zel-start", self.root),
            ("zel-status", self.root),
            ("zel-status", "--explain", self.root),
            ("zel-status", "--json", self.root),
            ("zel-status", "--metrics", self.root),
            ("zel-status", self.root, other),
            ("zel-which", self.root),
            ("zel-info", self.root),
            ("zel-info", "--json", self.root),
            ("zel-ctl", self.root, "statistics"),
            ("zel-restart", self.root),
            ("zel-stop", self.root),
        ]
        for name, *args in cases:
            with self.subTest(tool=name, args=args):
                r = self.to_full(name, *args)
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"{name}: cannot write to standard output: No space left on device",
                              r.stderr)
        # The same commands with -q write nothing and succeed.
        self.assertEqual(self.to_full("zel-info", "-q", self.root).returncode, 0)

    def metrics_of(self, path):
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return parse_metrics(f.read())

    def test_output_replaces_the_file_atomically(self):
        self.create()
        folder = os.path.join(self.base, "textfile")
        os.mkdir(folder)
        target = os.path.join(folder, "qozel.prom")
        with open(target, "w") as f:
            f.write("old\n")
        before = os.stat(target)
        with open(target) as old:
            r = self.tool("zel-status", "--metrics", "--output", target, self.root)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (3, "", ""))
            # The old file was never written to: who had it open still
            # reads it whole, and the name now leads to another file.
            self.assertEqual(old.read(), "old\n")
        after = os.stat(target)
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertEqual(stat.S_IMODE(after.st_mode), 0o644)
        self.assertEqual(os.listdir(folder), ["qozel.prom"])
        families = self.metrics_of(target)
        printed = parse_metrics(self.tool("zel-status", "--metrics", self.root).stdout)
        for name in families:
            self.assertEqual([l for l, _ in families[name]], [l for l, _ in printed[name]], name)
        self.assertEqual(families["qozel_instance_master_pid"], [({"root": os.fsencode(self.root)}, 0)])
        # A relative name is taken in the current folder.
        r = self.tool("zel-status", "--metrics", "--output", "qozel.prom", self.root, cwd=folder)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(list(self.metrics_of(target)), list(families))

    def test_a_failed_output_leaves_the_file_and_no_temporary(self):
        self.create()
        os.chmod(self.base, 0o755)
        locked = os.path.join(self.base, "locked")
        os.mkdir(locked, 0o755)
        kept = os.path.join(locked, "qozel.prom")
        with open(kept, "w") as f:
            f.write("kept\n")
        a_folder = os.path.join(self.base, "a-folder")
        os.mkdir(a_folder)
        as_nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        cases = [
            # (command prefix, output file, what the message says after the
            # file's name, folder to look in)
            ([], os.path.join(self.base, "missing", "qozel.prom"),
             r" \(.*\): No such file or directory; the file is left as it was\.", self.base),
            (as_nobody, kept, r" \(.*\): Permission denied; the file is left as it was\.", locked),
            # A folder at the name is refused before anything is made.
            ([], a_folder, r": it is a folder, and only a regular file is replaced; it is left as it was\.",
             self.base),
        ]
        for prefix, output, said, folder in cases:
            with self.subTest(output=os.path.relpath(output, self.base), prefix=prefix):
                listing = sorted(os.listdir(folder))
                r = subprocess.run(prefix + [os.path.join(programs.BIN_DIR, "zel-status"), "--metrics", "--output",
                                             output, self.root],
                                   capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 4, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertRegex(r.stderr, rf"^Cannot write {re.escape(output)}{said}\n$")
                self.assertEqual(sorted(os.listdir(folder)), listing)
        with open(kept) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(os.listdir(a_folder), [])
        # --output is for the metrics only.
        r = self.tool("zel-status", "--output", kept, self.root)
        self.assertEqual(r.returncode, 4)
        self.assertIn("--output goes with --metrics", r.stderr)

    def test_a_full_file_system_leaves_the_file(self):
        self.create()
        full = os.path.join(self.base, "full")
        os.mkdir(full)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                               capture_output=True, text=True, timeout=60)
        if mount.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: " + mount.stderr.strip())
        # Unmounted before tearDown removes the folder.
        try:
            kept = os.path.join(full, "qozel.prom")
            with open(kept, "w") as f:
                f.write("kept\n")
            # Fill what is left.
            fd = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                for _ in range(1000):
                    os.write(fd, b"\0" * 4096)
                self.fail("a 64 KiB tmpfs took 4 MB")
            except OSError:
                pass
            finally:
                os.close(fd)
            r = self.tool("zel-status", "--metrics", "--output", kept, self.root)
            self.assertEqual(r.returncode, 4, r.stderr)
            self.assertRegex(r.stderr, rf"^Cannot write {re.escape(kept)} \(writing .*\): No space left on device; ")
            self.assertEqual(sorted(os.listdir(full)), ["filler", "qozel.prom"])
            with open(kept) as f:
                self.assertEqual(f.read(), "kept\n")
        finally:
            subprocess.run(["umount", full], capture_output=True, timeout=60)

    def test_a_root_spelt_twice_is_answered_once(self):
        self.create()
        first = self.root
        self.use_root("second")
        self.create()
        link = os.path.join(self.base, "link")
        os.symlink(first, link)
        spellings = [first, first + "/", os.path.join(self.base, ".", "inst"), "./inst", "inst//",
                     self.root, link, os.path.join(self.base, "second", "..", "inst")]
        r = self.tool("zel-status", "--metrics", *spellings, cwd=self.base)
        self.assertEqual(r.returncode, 3, r.stderr)
        families = parse_metrics(r.stdout)
        roots = [os.fsencode(first), os.fsencode(self.root)]
        self.assertEqual([l["root"] for l, _ in families["qozel_instance_master_pid"]], roots)
        self.assertEqual(len(families["qozel_instance_state"]), len(roots) * len(STATES))
        # Given "A/" first, the series is still named "A".
        r = self.tool("zel-status", "--metrics", first + "/", first, cwd=self.base)
        self.assertEqual([l["root"] for l, _ in parse_metrics(r.stdout)["qozel_instance_master_pid"]],
                         roots[:1])
        # One line and one object for each folder, in the spelling given first.
        r = self.tool("zel-status", "./inst", first, "second/", self.root, cwd=self.base)
        self.assertEqual([l.split(": ", 1)[0] for l in r.stdout.splitlines()], ["./inst", "second/"])
        r = self.tool("zel-status", "--json", first, "./inst", cwd=self.base)
        self.assertEqual([json.loads(l)["root"] for l in r.stdout.splitlines()], [first])


class ExporterTest(ToolTestCase):
    """zel-status's file served by Debian's node_exporter (its textfile
    collector only), written by the metrics service's script."""

    make = FleetTest.make

    def refresh_script(self):
        """packaging/systemd/qozel-metrics-refresh with this build's tools."""
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                              "systemd", "qozel-metrics-refresh.in")
        with open(source) as f:
            text = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", programs.BIN_DIR)
        script = os.path.join(self.base, "qozel-metrics-refresh")
        with open(script, "w") as f:
            f.write(text)
        os.chmod(script, 0o755)
        return script

    def start_exporter(self, exporter, folder):
        port = free_port()
        log = open(os.path.join(self.base, "exporter.log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen([exporter, "--collector.disable-defaults", "--collector.textfile",
                                    f"--collector.textfile.directory={folder}",
                                    f"--web.listen-address=127.0.0.1:{port}"],
                                   stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def stop():
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.kill(process.pid, signal.SIGKILL)
                    process.wait(timeout=30)
        self.addCleanup(stop)
        url = f"http://127.0.0.1:{port}/metrics"

        def fetch():
            import urllib.request
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    return response.read().decode("utf-8")
            except OSError:
                return None
        if not wait_until(lambda: process.poll() is not None or fetch() is not None, timeout=30):
            log.seek(0)
            self.fail("node_exporter did not answer: " + log.read())
        if process.poll() is not None:
            log.seek(0)
            self.fail(f"node_exporter ended with {process.returncode}: " + log.read())
        return fetch

    def served(self, text):
        """The qozel series and the textfile collector's error gauge of an
        exposition: ({name: {(root, state): value}}, scrape error)."""
        series, scrape_error = {}, None
        for line in text.splitlines():
            if line.startswith("node_textfile_scrape_error "):
                scrape_error = float(line.split()[1])
            if not line.startswith("qozel_"):
                continue
            m = METRIC_LINE.match(line)
            self.assertTrue(m, line)
            labels = {k: v for k, v in LABEL.findall(m.group(2))}
            series.setdefault(m.group(1), {})[(labels["root"], labels.get("state"))] = float(m.group(3))
        return series, scrape_error

    def test_node_exporter_serves_every_root(self):
        exporter = shutil.which("prometheus-node-exporter")
        if exporter is None:
            self.skipTest("prometheus-node-exporter is not installed (scripts/deps.sh installs it)")
        running = self.make("running", "running")
        pid = self.master_pid()
        stopped = self.make("stopped", "stopped")
        crashed = self.make("crashed", "crashed")
        # A root that a shell would expand, listed with comments and blanks.
        odd = self.make("odd $(touch pwned) *", "stopped")
        roots_file = os.path.join(self.base, "metrics-roots")
        with open(roots_file, "w") as f:
            f.write(f"# the instances on this host\n{running}\n\n   {stopped}  \n\t# {crashed}\n"
                    f"{crashed}\n{running}/\n{odd}")
        folder = os.path.join(self.base, "textfile")
        os.mkdir(folder)
        output = os.path.join(folder, "qozel.prom")
        script = self.refresh_script()
        before = time.time()
        r = subprocess.run([script, roots_file, output], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, cwd=self.base)
        after = time.time()
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", ""))
        self.assertFalse(os.path.exists(os.path.join(self.base, "pwned")))
        fetch = self.start_exporter(exporter, folder)

        series, scrape_error = self.served(fetch())
        self.assertEqual(scrape_error, 0)
        expected = {running: "running", stopped: "stopped", crashed: "crashed", odd: "stopped"}
        states = series["qozel_instance_state"]
        self.assertEqual(len(states), len(expected) * len(STATES))
        self.assertEqual({root: state for (root, state), value in states.items() if value == 1},
                         expected)
        self.assertEqual(series["qozel_instance_master_pid"],
                         {(running, None): pid, (stopped, None): 0, (crashed, None): 0, (odd, None): 0})
        stamps = series["qozel_instance_state_timestamp_seconds"]
        self.assertEqual(set(stamps), {(root, None) for root in expected})
        for value in stamps.values():
            self.assertTrue(before - 1 <= value <= after + 1, (value, before, after))

        # The next refresh replaces the file under the running exporter.
        self.assertEqual(self.tool("zel-stop", running).returncode, 0)
        r = subprocess.run([script, roots_file, output], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        series, scrape_error = self.served(fetch())
        self.assertEqual(scrape_error, 0)
        self.assertEqual(series["qozel_instance_state"][(running, "stopped")], 1)
        self.assertEqual(series["qozel_instance_master_pid"][(running, None)], 0)
        self.assertEqual(os.listdir(folder), ["qozel.prom"])

        # A list without roots is an error, and the file stays.
        with open(roots_file, "w") as f:
            f.write("# nothing here\n\n")
        r = subprocess.run([script, roots_file, output], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stderr), (4, f"qozel-metrics-refresh: {roots_file} lists no instance root\n"))
        self.assertEqual(self.served(fetch())[0]["qozel_instance_master_pid"][(running, None)], 0)


if __name__ == "__main__":
    programs.main()
