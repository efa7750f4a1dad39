# -*- coding: utf-8 -*-
# Running the zel-* administration tools with --json and reading their one
# JSON object. Shared by the modules of this collection.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import math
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
        """Runs NAME ARGS --json [--timeout T] -- ROOT; returns the envelope
        (tool, root, outcome, exit_code, exit_meaning, message, values). With
        several roots (roots=[...]) returns one envelope per root. The roots
        come after "--", so that a root that starts with "-" is still a root.
        Every envelope is a JSON object with an integer exit_code, and its
        values an object ({} when the tool gave none); anything else is a
        ToolError naming the tool, its exit code and what it wrote."""
        roots = kw.get("roots") or [root]
        argv = [self.path(name)] + list(args) + ["--json"]
        if self.timeout is not None and kw.get("timed", True):
            argv += ["--timeout", str(self.timeout)]
        argv += ["--"] + list(roots)
        rc, out, err = self.module.run_command(argv, check_rc=False)
        lines = [line for line in out.splitlines() if line.strip()]
        said = (err or out).strip()
        try:
            envelopes = [json.loads(line) for line in lines]
        except ValueError:
            raise ToolError("%s wrote no JSON object (exit %s): %s" % (name, rc, said))
        if not envelopes:
            raise ToolError("%s wrote nothing (exit %s): %s" % (name, rc, said))
        for e in envelopes:
            if not isinstance(e, dict) or not isinstance(e.get("exit_code"), int) or \
                    not isinstance(e.get("values") or {}, dict):
                raise ToolError("%s wrote an object without its exit code or values (exit %s): %s" % (name, rc, said))
            if e.get("values") is None:
                e["values"] = {}
        # The diagnosis is asked for on every run; only what acts is listed.
        for e in envelopes if name != "zel-status" else []:
            self.calls.append({"command": argv, "exit_code": e.get("exit_code"),
                               "outcome": e.get("outcome"), "message": e.get("message")})
        return envelopes if kw.get("roots") else envelopes[0]

    def diagnose(self, root):
        """The diagnosis of ROOT (zel-status --json "values"); a ToolError
        with the tool's message and exit code when it gave none."""
        e = self.run("zel-status", root)
        if not isinstance(e["values"].get("state"), str):
            raise ToolError(failure_text(e))
        return e["values"]


def failure_text(envelope):
    """A tool's failure as a task reports it: its message (or the meaning of
    its exit code when it wrote none), the tool and the exit code."""
    return "%s (%s exited %s)" % (envelope.get("message") or envelope.get("exit_meaning") or "no message",
                                  envelope.get("tool") or "the tool", envelope.get("exit_code"))


def valid_root(root):
    """Why ROOT cannot be an instance root (None when it can): it must be an
    absolute path, so that no task acts on the module's working folder."""
    if not root:
        return "root is empty; give the absolute path of the instance root"
    if not os.path.isabs(root):
        return "root %s is not an absolute path; give the absolute path of the instance root" % root
    return None


def valid_timeout(timeout):
    """Why TIMEOUT cannot be the tools' --timeout (None when it can): a
    finite number of seconds, 0 or more, as the tools take it."""
    if timeout is None or (not math.isnan(timeout) and 0 <= timeout <= 1e9):
        return None
    return "timeout %s is not a number of seconds from 0 to 1e9" % timeout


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
