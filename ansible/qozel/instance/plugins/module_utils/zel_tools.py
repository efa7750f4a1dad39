# -*- coding: utf-8 -*-
# Running the zel-* administration tools with --json and reading their one
# JSON object. Shared by the modules of this collection.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os


class ToolError(Exception):
    """A tool that could not be run, or whose output is not its JSON object."""


class Tools(object):
    """The tools of one host: from bin_dir when given, else from PATH."""

    def __init__(self, module, bin_dir=None, timeout=None):
        self.module = module
        self.bin_dir = bin_dir
        self.timeout = timeout
        self.calls = []

    def path(self, name):
        if self.bin_dir:
            path = os.path.join(self.bin_dir, name)
            if not os.access(path, os.X_OK):
                self.module.fail_json(msg="%s is not an executable program in bin_dir %s" % (name, self.bin_dir))
            return path
        return self.module.get_bin_path(name, required=True)

    def run(self, name, root, *args, **kw):
        """Runs NAME ROOT ARGS --json [--timeout T]; returns the envelope
        (tool, root, outcome, exit_code, exit_meaning, message, values). With
        several roots (roots=[...]) returns one envelope per root."""
        roots = kw.get("roots") or [root]
        argv = [self.path(name)] + list(roots) + list(args) + ["--json"]
        if self.timeout is not None and kw.get("timed", True):
            argv += ["--timeout", str(self.timeout)]
        rc, out, err = self.module.run_command(argv, check_rc=False)
        lines = [line for line in out.splitlines() if line.strip()]
        try:
            envelopes = [json.loads(line) for line in lines]
        except ValueError:
            raise ToolError("%s wrote no JSON object (exit %s): %s" % (name, rc, (err or out).strip()))
        if not envelopes:
            raise ToolError("%s wrote nothing (exit %s): %s" % (name, rc, err.strip()))
        # The diagnosis is asked for on every run; only what acts is listed.
        for e in envelopes if name != "zel-status" else []:
            self.calls.append({"command": argv, "exit_code": e.get("exit_code"),
                               "outcome": e.get("outcome"), "message": e.get("message")})
        return envelopes if kw.get("roots") else envelopes[0]

    def diagnose(self, root):
        """The diagnosis of ROOT (zel-status --json "values")."""
        return self.run("zel-status", root)["values"]


def state_text(diagnosis):
    """What diff mode shows of a diagnosis: the state, its line and the
    master, one fact a line."""
    if diagnosis is None:
        return ""
    lines = ["state: %s" % diagnosis.get("state")]
    if diagnosis.get("master_pid") is not None:
        lines.append("master_pid: %s" % diagnosis.get("master_pid"))
    if diagnosis.get("summary"):
        lines.append("summary: %s" % diagnosis.get("summary"))
    return "\n".join(lines) + "\n"
