#!/usr/bin/env python3
"""End-to-end tests of root deciding and acting on the same object: the
instance root opened once while its owner swaps what the path names, the
run's files removed by kind, the owner's own environment for a server root
starts, bounded waits on the per-owner child, links inside the instance and
paths resolved as the kernel resolves them.

Uses the fixtures of the package support. Tools run as user 65534 through
setpriv.

    test_same_object.py --bin-dir DIR [unittest arguments]
"""

import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import programs  # noqa: E402
from support.cases import AccessTestCase  # noqa: E402
from support.processes import proc_stat, stand_in_processes, wait_until  # noqa: E402
from support.users import AS_OWNER, OWNER, owners_other_than  # noqa: E402

# Swaps two names of one folder with renameat2(RENAME_EXCHANGE) until it
# is killed; prints "ready" once it has swapped them the first time.
FLIPPER = r"""
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = (n.encode() for n in sys.argv[1:3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
first = True
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: %d" % ctypes.get_errno())
    if first:
        print("ready", flush=True)
        first = False
    time.sleep(0.0005)
"""


def tree_state(root):
    """{path: (uid, gid, mode, content or link target)} of every file and
    folder at or below `root`."""
    state = {}
    walked = os.walk(root) if os.path.isdir(root) else [(root, [], [])]
    for folder, dirs, files in walked:
        for name in [None] + dirs + files:
            path = folder if name is None else os.path.join(folder, name)
            st = os.lstat(path)
            if os.path.islink(path):
                body = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    body = f.read()
            else:
                body = None
            state[path] = (st.st_uid, st.st_gid, st.st_mode, body)
    return state


class FlipTest(AccessTestCase):
    """An owner who may write a folder on the root's path swaps the root
    between a link to root's own instance and the owner's instance while
    root's tools run on it: the owner's program never runs as root, and
    nothing but the owner's own files changes."""

    def test_root_acts_on_the_folder_it_decided_on(self):
        home = os.path.join(self.base, "home")
        os.mkdir(home, 0o755)
        os.chown(home, OWNER, OWNER)

        # Root's instance, and a file of root's that nothing may touch.
        self.use_root("rootinst")
        root_instance = self.root
        self.create()
        secret = os.path.join(self.base, "secret")
        with open(secret, "w") as f:
            f.write("root's\n")
        os.chmod(secret, 0o600)

        # The owner's instance, whose server program notes the user it ran as.
        self.use_root("home/own")
        own = self.root
        os.mkdir(own)
        os.chown(own, OWNER, OWNER)
        self.assert_ok(self.tool_as(OWNER, "zel-create", own, "--http", f"127.0.0.1:{self.port}"))
        uids = os.path.join(home, "program_uids")
        script = os.path.join(home, "server.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nid -u >> "{uids}"\nexec "{programs.STAND_IN}" "$@"\n')
        os.chmod(script, 0o755)
        os.chown(script, OWNER, OWNER)
        config = os.path.join(own, "config", "main_config")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("</control>", f"  <server-program>{script}</server-program>\n  </control>"))

        # The name root is given: a link of the owner's to root's instance,
        # swapped with the owner's instance every half millisecond.
        inst = os.path.join(home, "inst")
        os.symlink(root_instance, inst)
        os.lchown(inst, OWNER, OWNER)
        before_root = tree_state(root_instance)
        before_secret = tree_state(secret)
        metrics = os.path.join(self.base, "metrics.prom")

        flipper = subprocess.Popen(AS_OWNER + [sys.executable, "-c", FLIPPER, inst, own],
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        try:
            self.assertEqual(flipper.stdout.readline().strip(), "ready")
            runs = [["zel-start", inst, "--timeout", "0.5"], ["zel-stop", "--kill", inst],
                    ["zel-stop", "--purge", inst], ["zel-create", inst],
                    ["zel-status", "--metrics", "--output", metrics, inst]]
            started = time.monotonic()
            outcomes = {}
            # A few hundred runs, bounded in time on a busy machine.
            for _ in range(60):
                for args in runs:
                    r = self.tool_as(0, *args, timeout=60)
                    outcomes.setdefault(args[0] + " " + args[1], set()).add(r.returncode)
                if time.monotonic() - started > 90:
                    break
            print(f"{time.monotonic() - started:.1f} s, exit codes {outcomes}", file=sys.stderr)
        finally:
            flipper.kill()
            flipper.wait(timeout=30)
            flipper.stdout.close()
        # Killed, not ended by a failed swap.
        self.assertEqual(flipper.returncode, -9)

        # The link is put back where it was for the checks.
        if os.path.islink(own):
            os.rename(own, inst + ".tmp")
            os.rename(inst, own)
            os.rename(inst + ".tmp", inst)
        ran_as = []
        if os.path.exists(uids):
            with open(uids) as f:
                ran_as = f.read().split()
        self.assertNotIn("0", ran_as, "the owner's program ran as root")
        self.assertEqual(owners_other_than(own, OWNER), [])
        self.assertEqual(owners_other_than(home, OWNER), [])
        self.assertEqual(owners_other_than(root_instance, 0), [])
        self.assertEqual(tree_state(secret), before_secret)
        # Root's instance is root's to change (its server started and ended,
        # its audit record grown), but what makes it an instance stays.
        for name in (".zel_version", "uuid", "config/main_config"):
            path = os.path.join(root_instance, name)
            self.assertEqual(tree_state(path)[path], before_root[path], name)

        for root in (root_instance, own):
            self.end_processes(stand_in_processes(root))
        self.assertTrue(wait_until(lambda: not stand_in_processes(root_instance) and not stand_in_processes(own)))


# What is put at a name: a folder with a file in it, a FIFO, a device (the
# one /dev/full is), each made as root.
def make_kind(path, kind):
    if kind == "folder":
        os.mkdir(path)
        with open(os.path.join(path, "keep"), "w") as f:
            f.write("kept\n")
    elif kind == "FIFO":
        os.mkfifo(path)
    else:
        os.mknod(path, 0o644 | stat.S_IFCHR, os.makedev(1, 7))


def kind_of(path):
    mode = os.lstat(path).st_mode
    return "folder" if stat.S_ISDIR(mode) else "FIFO" if stat.S_ISFIFO(mode) else \
        "character device" if stat.S_ISCHR(mode) else "other"


class FileKindTest(AccessTestCase):
    """A file of the run is deleted only when it is a regular file, a socket
    or a link; --output replaces only a regular file."""

    KINDS = (("folder", "folder"), ("FIFO", "FIFO"), ("device", "character device"))

    def test_purge_keeps_what_is_no_file_of_the_run(self):
        self.create()
        config = os.path.join(self.root, "config", "main_config")
        with open(config) as f:
            text = f.read()
        # The endpoint record named after the log folder, as an owner
        # could configure it.
        with open(config, "w") as f:
            f.write(text.replace("</control>", "  <control-endpoint-file>logs</control-endpoint-file>\n  </control>"))
        logs = os.path.join(self.root, "logs")
        os.rmdir(logs)
        pid_file = os.path.join(self.root, ".zel_master_pid")
        for made, kind in self.KINDS:
            with self.subTest(kind=made):
                make_kind(logs, made)
                # A stale PID record beside it, which is deleted.
                with open(pid_file, "w") as f:
                    f.write("999999999\n")
                r = self.tool("zel-stop", "--purge", self.root, timeout=60)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(f"{logs} (control endpoint record) is a {kind}, not a file of the run, and is kept",
                              r.stderr)
                self.assertIn(f"Deleted {pid_file} (master PID record).", r.stdout)
                self.assertEqual(kind_of(logs), kind)
                self.assertFalse(os.path.exists(pid_file))
                if made == "folder":
                    self.assertEqual(os.listdir(logs), ["keep"])
                    shutil.rmtree(logs)
                else:
                    os.unlink(logs)

    def test_output_replaces_only_a_regular_file(self):
        self.create()
        for made, kind in self.KINDS:
            with self.subTest(kind=made):
                target = os.path.join(self.base, "metrics-" + made)
                make_kind(target, made)
                r = self.tool("zel-status", "--metrics", "--output", target, self.root, timeout=60)
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
                self.assertIn(f"Cannot write {target}: it is a {kind}, and only a regular file is replaced", r.stderr)
                self.assertEqual(kind_of(target), kind)
        # Nor a link: what it names is not written either.
        named = os.path.join(self.base, "named")
        with open(named, "w") as f:
            f.write("kept\n")
        link = os.path.join(self.base, "metrics-link")
        os.symlink(named, link)
        r = self.tool("zel-status", "--metrics", "--output", link, self.root, timeout=60)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        self.assertTrue(os.path.islink(link))
        with open(named) as f:
            self.assertEqual(f.read(), "kept\n")
        # No temporary file is left beside any of them.
        self.assertEqual(sorted(n for n in os.listdir(self.base) if n.startswith(".")), [])


# A server program that notes its environment, mask, groups and blocked
# signals (as /proc gives them) as JSON in the root, then becomes the
# stand-in server.
WORLD_PROGRAM = """#!{python}
import json, os, sys
mask = os.umask(0)
os.umask(mask)
signals = {{}}
with open("/proc/self/status") as f:
    for line in f:
        name, _, value = line.partition(":")
        if name == "SigBlk":
            signals[name] = int(value.strip(), 16)
with open(os.path.join(sys.argv[1], "world.json"), "w") as f:
    json.dump({{"env": dict(os.environ), "umask": mask, "gid": os.getgid(), "groups": os.getgroups(),
               "signals": signals}}, f)
os.execv("{stand_in}", ["{stand_in}"] + sys.argv[1:])
"""


class OwnerWorldTest(AccessTestCase):
    """The server root starts for another user gets that user's world: an
    environment made for the user, a defined mask, and never group 0."""

    def start_noting(self, uid, env):
        if not os.access("/usr/bin/python3", os.X_OK):
            self.skipTest("no /usr/bin/python3 for the noting server program")
        """Starts the server of the current root as `uid` with `env` and
        root's mask 0000, and returns what the server program noted."""
        script = os.path.join(self.root, "server.py")
        with open(script, "w") as f:
            # The system's interpreter: the owner may run it.
            f.write(WORLD_PROGRAM.format(python="/usr/bin/python3", stand_in=programs.STAND_IN))
        os.chmod(script, 0o755)
        os.chown(script, OWNER, OWNER)
        config = os.path.join(self.root, "config", "main_config")
        with open(config) as f:
            text = f.read()
        if "server.py" not in text:
            with open(config, "w") as f:
                f.write(text.replace("</control>", f"  <server-program>{script}</server-program>\n  </control>"))
        prefix = [] if uid == 0 else AS_OWNER
        # The log is made anew by this start.
        log = os.path.join(self.root, "logs", "zel_master_app.log")
        if os.path.lexists(log):
            os.unlink(log)
        r = subprocess.run(prefix + [os.path.join(programs.BIN_DIR, "zel-start"), self.root], env=env,
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: os.umask(0))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.root, "world.json")) as f:
            noted = json.load(f)
        noted["log_mode"] = os.stat(log).st_mode & 0o777
        self.assert_ok(self.tool_as(0, "zel-stop", self.root))
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.root)))
        return noted

    def test_environment_mask_and_groups(self):
        self.use_root("owned")
        os.mkdir(self.root)
        os.chown(self.root, OWNER, OWNER)
        self.assert_ok(self.tool_as(OWNER, "zel-create", self.root, "--http", f"127.0.0.1:{self.port}"))
        entry = pwd.getpwuid(OWNER)
        caller = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "LC_TIME": "C", "TZ": "UTC",
                  "HOME": "/root", "USER": "root", "ADMIN_TOKEN": "secret", "LD_PRELOAD": ""}
        cases = [
            # Root for the owner: the caller's locale, path and zone, the
            # owner's own names, nothing else; mask 0027 whatever root's.
            ("root for the owner", 0,
             {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "LC_TIME": "C", "TZ": "UTC", "HOME": entry.pw_dir,
              "USER": entry.pw_name, "LOGNAME": entry.pw_name, "SHELL": entry.pw_shell or "/bin/sh"}, 0o027),
            # The owner itself: its own environment and mask, as any program
            # it starts gets them.
            ("the owner itself", OWNER, caller, 0),
        ]
        for what, uid, expected, mask in cases:
            with self.subTest(what):
                noted = self.start_noting(uid, caller)
                self.assertEqual(noted["env"], expected)
                self.assertEqual(noted["umask"], mask)
                # The log is made with the server's mask; the server starts
                # with no signal blocked (the tool blocks all of them while
                # it launches the server).
                self.assertEqual(noted["log_mode"], 0o644 & ~mask)
                self.assertEqual(noted["signals"]["SigBlk"], 0)
                self.assertEqual(noted["gid"], entry.pw_gid)
                self.assertNotIn(0, noted["groups"])

    def test_no_group_zero_for_a_user_without_a_password_entry(self):
        uid = 54321
        try:
            pwd.getpwuid(uid)
            self.skipTest("uid 54321 has a password entry here")
        except KeyError:
            pass
        self.create()
        for folder, dirs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, uid, 0)
        for tool in ("zel-start", "zel-status"):
            with self.subTest(tool):
                r = self.tool_as(0, tool, self.root)
                self.assertEqual(r.returncode, 4 if tool == "zel-status" else 1, r.stdout + r.stderr)
                self.assertIn(f"refusing to act as uid {uid} (gid 0), the owner of {self.root}: the user has no "
                              "password entry and the folder belongs to group 0", r.stderr)
        self.assertEqual(stand_in_processes(self.root), {})


class ChildWaitTest(AccessTestCase):
    """Root's wait on the child that queries a root as its owner is bounded:
    an owner who stops that child holds root's metrics for the timeout and
    a grace only, and that root is reported unknown."""

    def test_stopped_per_owner_child(self):
        self.create()
        roots_own = self.root
        self.use_root("owned")
        os.mkdir(self.root)
        os.chown(self.root, OWNER, OWNER)
        self.assert_ok(self.tool_as(OWNER, "zel-create", self.root, "--http", f"127.0.0.1:{self.port}"))
        # The owner's server, stopped by the owner: a query of it waits for
        # its answer until the timeout, which leaves the time to find the
        # child and stop it too, as the owner may (its real user ID is the
        # owner's).
        self.assert_ok(self.tool_as(OWNER, "zel-start", self.root))
        masters = [pid for pid, name in stand_in_processes(self.root).items() if name == "zel_master_app"]
        self.assertEqual(len(masters), 1)
        os.kill(masters[0], signal.SIGSTOP)
        output = os.path.join(self.base, "metrics.prom")
        started = time.monotonic()
        status = subprocess.Popen([os.path.join(programs.BIN_DIR, "zel-status"), "--metrics", "--timeout", "2",
                                   "--output", output, self.root, roots_own],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  text=True)
        stopped = None
        try:
            # The child is pinned as the child of the zel-status this test
            # started, running as the owner.
            def child():
                for entry in os.listdir("/proc"):
                    info = proc_stat(int(entry)) if entry.isdigit() else None
                    if info and info[2] == status.pid and os.stat(f"/proc/{entry}").st_uid == OWNER:
                        return int(entry)
                return None
            self.assertTrue(wait_until(lambda: child() is not None or status.poll() is not None, timeout=30))
            stopped = child()
            self.assertIsNotNone(stopped, "the per-owner child ended before it could be stopped")
            os.kill(stopped, signal.SIGSTOP)
            out, err = status.communicate(timeout=60)
        finally:
            if status.poll() is None:
                status.kill()
                status.wait(timeout=30)
        took = time.monotonic() - started
        self.assertEqual(status.returncode, 4, out + err)
        # The timeout (2 s) and the grace (2 s), with room for a busy machine.
        self.assertLess(took, 30)
        self.assertIn(f"zel-status: {self.root}: unknown: the work on it as its owner (pid {stopped}) did not end "
                      "within 4 s (the timeout and a grace of 2 s); it was killed", err)
        with open(output) as f:
            series = [l for l in f.read().splitlines() if l.startswith("qozel_instance_state{") and l.endswith(" 1")]
        self.assertEqual(series, [f'qozel_instance_state{{root="{self.root}",state="unknown"}} 1',
                                  f'qozel_instance_state{{root="{roots_own}",state="stopped"}} 1'])
        # The stopped child was killed and reaped by zel-status.
        self.assertIsNone(proc_stat(stopped))


class InsideLinkTest(AccessTestCase):
    """No link inside the instance is followed by root's tools: not on the
    way to a record, not at the log file, the lock file or a record."""

    def setUp(self):
        super().setUp()
        # Root's own files that a link inside the instance leads to.
        self.private = os.path.join(self.base, "private")
        os.mkdir(self.private, 0o700)
        self.secret = os.path.join(self.private, "important.db")
        with open(self.secret, "w") as f:
            f.write("root's secret content\n")
        os.chmod(self.secret, 0o600)
        self.create()

    def assert_secret_untouched(self):
        st = os.stat(self.secret)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(self.secret) as f:
            self.assertEqual(f.read(), "root's secret content\n")

    def test_record_behind_a_link_in_the_instance_is_kept(self):
        config = os.path.join(self.root, "config", "main_config")
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("</control>", "  <master-pid-file>x/important.db</master-pid-file>\n  </control>"))
        os.symlink(self.private, os.path.join(self.root, "x"))
        r = self.tool("zel-stop", "--purge", self.root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"{self.root}/x/important.db (master PID record) lies behind a link", r.stderr)
        self.assertNotIn("root's secret", r.stdout + r.stderr)
        # Nor is the file read through the link by the readers.
        for args in (["zel-status", "--explain"], ["zel-status", "--json"], ["zel-info"]):
            r = self.tool(args[0], self.root, *args[1:])
            self.assertNotIn("root's secret", r.stdout + r.stderr, args)
        r = self.tool("zel-status", "--explain", self.root)
        self.assertIn(f"cannot open the master PID record '{self.root}/x/important.db': Too many levels of symbolic "
                      "links (it is a link, or reached through one, which is not followed)", r.stdout)
        self.assert_secret_untouched()

    def test_pid_folder_that_is_a_link_names_no_process(self):
        elsewhere = os.path.join(self.base, "elsewhere-run")
        os.mkdir(elsewhere)
        sleeper = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL)
        try:
            for name in ("worker_0.pid", "logger.pid"):
                with open(os.path.join(elsewhere, name), "w") as f:
                    f.write(f"{sleeper.pid}\n")
            run = os.path.join(self.root, "run")
            os.rmdir(run)
            os.symlink(elsewhere, run)
            r = self.tool("zel-status", "--json", self.root)
            self.assertEqual(json.loads(r.stdout)["values"]["processes"], [], r.stdout)
            # Nor does a PID file that is a link name one.
            os.unlink(run)
            os.mkdir(run)
            os.symlink(os.path.join(elsewhere, "worker_0.pid"), os.path.join(run, "worker_0.pid"))
            r = self.tool("zel-status", "--json", self.root)
            self.assertEqual(json.loads(r.stdout)["values"]["processes"], [], r.stdout)
            self.assertIsNone(sleeper.poll())
        finally:
            sleeper.kill()
            sleeper.wait(timeout=30)

    def test_links_at_the_instances_own_names(self):
        cases = [
            # (name, tool run, exit code, what stderr says)
            ("logs/zel_master_app.log", ["zel-start"], 1,
             "Cannot open the server's log file {path}: it is a link, or reached through one, and no link is "
             "followed inside the instance."),
            (".zel_lock", ["zel-start"], 1, "{path}: Too many levels of symbolic links"),
            (".zel_master_pid", ["zel-status", "--explain"], 1,
             "cannot open the master PID record '{path}': Too many levels of symbolic links (it is a link, or "
             "reached through one, which is not followed)"),
        ]
        for name, args, code, said in cases:
            with self.subTest(name):
                path = os.path.join(self.root, name)
                if os.path.lexists(path):
                    os.unlink(path)
                os.symlink(self.secret, path)
                r = self.tool(args[0], self.root, *args[1:])
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, code, out)
                self.assertIn(said.format(path=path), out)
                self.assertNotIn("root's secret", out)
                self.assertEqual(stand_in_processes(self.root), {})
                os.unlink(path)
                self.assert_secret_untouched()
        # Nor is the record's content in the audit record.
        with open(os.path.join(self.root, ".zel_audit")) as f:
            self.assertNotIn("root's secret", f.read())


class KernelPathTest(AccessTestCase):
    """A root is the folder the kernel resolves: "L/../B" with L a link to
    elsewhere/sub is elsewhere/B, for the tools and for the de-duplication
    of roots alike."""

    def test_dot_dot_after_a_link(self):
        self.create()
        here = self.root
        elsewhere = os.path.join(self.base, "elsewhere")
        os.makedirs(os.path.join(elsewhere, "sub"))
        self.use_root("elsewhere/inst")
        there = self.root
        self.create()
        os.symlink(os.path.join(elsewhere, "sub"), os.path.join(self.base, "L"))
        spelt = "L/../inst"

        self.assertEqual(self.tool("zel-start", there).returncode, 0)
        r = self.tool("zel-status", "--json", spelt, cwd=self.base)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(json.loads(r.stdout)["root"], there)
        # Two folders, however alike their spellings look.
        r = self.tool("zel-status", spelt, "inst", cwd=self.base)
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertTrue(lines[0].startswith(f"{spelt}: The server is running"), r.stdout)
        self.assertEqual(lines[1], "inst: The server is not running.")
        # One folder, spelt two ways, once.
        r = self.tool("zel-status", spelt, there, cwd=self.base)
        self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)

        r = self.tool("zel-stop", spelt, cwd=self.base)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(wait_until(lambda: not stand_in_processes(there)))
        self.assertEqual(self.tool("zel-status", there).returncode, 3)
        self.assertEqual(self.tool("zel-status", here).returncode, 3)


class CreateAsRootTest(AccessTestCase):
    """zel-create as root makes the instance below the folder it made, and
    not through a path that another user could change meanwhile."""

    def test_folder_that_others_may_change_is_refused(self):
        shared = os.path.join(self.base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        root = os.path.join(shared, "inst")
        r = self.tool("zel-create", root)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(f"zel-create does not make an instance at {root}: {shared} may be written by every user",
                      r.stderr)
        self.assertEqual(os.listdir(root), [])
        # In a sticky folder the same is fine: only root could replace it.
        os.rmdir(root)
        os.chmod(shared, 0o1777)
        r = self.tool("zel-create", root)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(owners_other_than(root, 0), [])
        for name in (".zel_version", "config/main_config"):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode) & 0o022, 0, name)


if __name__ == "__main__":
    programs.main()
