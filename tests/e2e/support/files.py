"""An instance's files as the tests see them from outside: the records at
their default names, a snapshot of a folder to show that nothing changed,
and what the stand-in server wrote to its log."""

import os
import re

# The control endpoint and master PID records at their default names.
RECORDS = (".zel_control_endpoint", ".zel_master_pid")


def records_of(root):
    """The records of `root` that are there: whatever is at their names."""
    return [os.path.join(root, name) for name in RECORDS if os.path.lexists(os.path.join(root, name))]


def snapshot(folder):
    """Every file below `folder` with its inode, size and modification time;
    the server's own log (it logs each command it is sent) and the audit
    record (each changing run appends to it) are left out."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            if name in ("zel_master_app.log", ".zel_audit", ".zel_audit.1"):
                continue
            path = os.path.join(base, name)
            st = os.lstat(path)
            found[path] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return found


def stop_logged(root):
    """Whether the stand-in's log shows a stop command or its stopping."""
    try:
        with open(os.path.join(root, "logs", "zel_master_app.log"), errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return False
    return re.search(r"\]: (command: stop$|stopping$)", text, re.M) is not None
