"""The process table as the tests look at it: the stand-in's processes of a
root, found from outside through /proc, reaped as their subreaper, and
waits that are bounded generously, so that a loaded machine is not taken
for a hang."""

import ctypes
import os
import time

STAND_IN_NAMES = ("zel_master_app", "zel_worker_app", "zel_rotatelogs")


def make_subreaper():
    """Makes this process a child subreaper, so that the server processes
    that the tools start (and that outlive the tool) are re-parented to it
    and can be reaped here, as a proper init process would reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def proc_stat(pid):
    """(comm, state, ppid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(")")
    comm = text[text.find("(") + 1:close]
    fields = text[close + 2:].split()
    return comm, fields[0], int(fields[1])


def reap_orphans():
    """Reaps the exited stand-in processes that were re-parented to us."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        info = proc_stat(int(entry))
        if info and info[2] == me and info[1] == "Z" and info[0].startswith("zel_"):
            try:
                os.waitpid(int(entry), os.WNOHANG)
            except ChildProcessError:
                pass


def stand_in_processes(root):
    """Live processes named like the server's whose command line or working
    folder refers to `root`: {pid: name}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        info = proc_stat(pid)
        if not info or info[0] not in STAND_IN_NAMES or info[1] == "Z":
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
        except OSError:
            cmdline = []
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            cwd = ""
        if os.fsencode(root) in cmdline or cwd == root:
            found[pid] = info[0]
    return found


def wait_until(predicate, timeout=60.0, step=0.02):
    """Whether `predicate` came true within `timeout` seconds: generous, so
    that a loaded machine is not taken for a hang."""
    deadline = time.monotonic() + timeout
    while True:
        reap_orphans()
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
