"""The programs under test: the tools in the folder given with --bin-dir
and the stand-in server in its private folder beside it (as built and as
installed), and the entry point that every test module's main calls."""

import os
import re
import socket
import sys
import unittest

from support import processes

# The tools' folder and the stand-in server, set by set_bin_dir before any
# test runs; read them as programs.BIN_DIR, never copied at import.
BIN_DIR = None
STAND_IN = None
TOOLS = ["zel-create", "zel-start", "zel-stop", "zel-restart", "zel-status", "zel-which", "zel-info",
         "zel-ctl"]


def system_log_reachable(path="/dev/log"):
    """Whether the socket syslog(3) sends to takes a connection, as the
    tools ask before they copy their audit lines there."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_UNIX, kind) as s:
            try:
                s.connect(path)
                return True
            except OSError:
                pass
    return False


# Where the system log takes nothing (no /dev/log: most containers and CI
# hosts), every run that writes audit lines warns once on standard error.
# The tests of other behaviour compare standard error without that one
# line; test_audit.py's AuditSyslogTest checks the warning itself.
LOG_WARNING = re.compile(r"^zel-[a-z]+: warning: the system log takes no messages \([^\n]*\); "
                         r"its copy of this run's audit lines is left out(\n|\Z)", re.M)
LOG_REACHABLE = system_log_reachable()


def without_log_warning(text):
    """`text` (a tool's standard error, or its JSON message) without the
    warning of an unreachable system log, when this machine has none."""
    if LOG_REACHABLE or not isinstance(text, str):
        return text
    return LOG_WARNING.sub("", text)


def finished(result):
    """A finished tool's CompletedProcess, its standard error taken as
    without_log_warning gives it."""
    result.stderr = without_log_warning(result.stderr)
    return result


def set_bin_dir(folder):
    """Sets BIN_DIR and STAND_IN for the tools in `folder`; exits when a
    program is missing."""
    global BIN_DIR, STAND_IN
    BIN_DIR = os.path.abspath(folder)
    STAND_IN = os.path.join(os.path.dirname(BIN_DIR), "lib", "qozel-instance", "zel_master_app")
    for path in [os.path.join(BIN_DIR, name) for name in TOOLS] + [STAND_IN]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} not found")


def main():
    """Runs the calling script's tests: `SCRIPT --bin-dir DIR [unittest
    arguments]`, as this process's subreaper."""
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin-dir":
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} --bin-dir DIR [unittest arguments]")
    set_bin_dir(args[1])
    processes.make_subreaper()
    unittest.main(argv=[sys.argv[0]] + args[2:], verbosity=2)
