"""The programs under test: the tools in the folder given with --bin-dir
and the stand-in server in its private folder beside it (as built and as
installed), and the entry point that every test module's main calls."""

import os
import sys
import unittest

from support import processes

# The tools' folder and the stand-in server, set by set_bin_dir before any
# test runs; read them as programs.BIN_DIR, never copied at import.
BIN_DIR = None
STAND_IN = None
TOOLS = ["zel-create", "zel-start", "zel-stop", "zel-restart", "zel-status", "zel-which", "zel-info",
         "zel-ctl"]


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
