#!/usr/bin/python
# -*- coding: utf-8 -*-
# Brings one instance root to a state through the zel-* tools' JSON output.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: instance
short_description: Bring a server instance to a state with the zel-* tools
version_added: "1.1.0"
description:
  - Creates an instance folder, starts, stops, restarts or kills its server,
    by running the administration tools C(zel-create), C(zel-start),
    C(zel-stop), C(zel-restart) and C(zel-status) with C(--json). Their text
    is never read.
  - Every run first takes the diagnosis of the instance (C(zel-status --json))
    and acts only as far as the state asks for. A second run of the same task
    reports no change.
  - A crashed instance (records or processes of an earlier run left) is
    cleared with C(zel-stop --kill), which signals only what the diagnosis
    attributes to the instance, before it is started or reported stopped.
  - C(wedged), C(impostor) and C(foreign_host) instances are not touched
    unless C(force) is given; C(busy), C(unknown) and C(unreadable)
    instances never are. The task then fails with the diagnosis's sentence
    and remedy.
options:
  root:
    description:
      - The instance root, the folder of the instance, as an absolute path.
        An empty or relative one is refused before any tool runs.
    type: path
    required: true
  state:
    description:
      - C(present) creates the instance when the folder holds none (with
        C(http) and C(legacy)); an existing instance is left as it is and
        its settings are not compared.
      - C(started) creates it when missing, clears a crash and starts the
        server; a running server is left alone.
      - C(stopped) sends the stop command to a running server and waits for
        it to exit; a crashed instance is cleared with C(zel-stop --kill).
      - C(restarted) restarts a running server (C(zel-restart)), and starts
        one that is not running; it always reports a change.
      - C(killed) terminates the instance's processes by force and deletes
        the files of its run (C(zel-stop --kill)).
    type: str
    choices: [present, started, stopped, restarted, killed]
    default: started
  timeout:
    description:
      - Seconds each tool may take (their C(--timeout)), from 0 to 1e9; the
        tools' own defaults when not given. Anything else is refused before
        any tool runs.
    type: float
  force:
    description:
      - Act on instances that need a judgement. A C(wedged) instance is
        killed with C(zel-stop --kill --force), which also signals processes
        in doubt (never one proven to be another's); a C(foreign_host) or
        C(impostor) instance has the files of its run purged
        (C(zel-stop --purge), refused by the tool while a process of the
        instance lives). With C(state=stopped) a running server that does
        not exit in time is killed (C(zel-stop --kill-after --force)).
      - Has no effect on C(busy), C(unknown) and C(unreadable) instances.
    type: bool
    default: false
  http:
    description:
      - For a new instance, the address its server answers HTTP on,
        C(HOST:PORT) (C(zel-create --http)); an empty host means every IPv4
        address.
    type: str
  legacy:
    description:
      - For a new instance, the legacy configuration format
        (C(zel-create --legacy)).
    type: bool
    default: false
  bin_dir:
    description:
      - The folder of the zel-* tools; they are looked for on C(PATH) when
        not given.
    type: path
notes:
  - Check mode changes nothing. What a kill or a purge would do comes from
    the tools' dry run (C(zel-stop --kill --dry-run), C(--purge --dry-run)),
    returned as C(plan); everything else from the diagnosis.
  - Diff mode shows the state before and after (in check mode, the state
    that would follow).
  - Run as root on an instance owned by another user, the tools act as that
    user.
seealso:
  - module: qozel.instance.instance_info
author:
  - The libqozel_instance developers
'''

EXAMPLES = r'''
- name: Create an instance and start its server
  qozel.instance.instance:
    root: /srv/inst
    http: ":41051"
    state: started

- name: Stop it, killing it when it does not exit within 20 seconds
  qozel.instance.instance:
    root: /srv/inst
    state: stopped
    timeout: 20
    force: true

- name: Kill a wedged server, processes in doubt included
  qozel.instance.instance:
    root: /srv/inst
    state: killed
    force: true
  register: killed

- name: Show what was signalled
  ansible.builtin.debug:
    msg: "{{ killed.plan.processes | selectattr('signalled') | map(attribute='pid') | list }}"
'''

RETURN = r'''
diagnosis:
  description:
    - The diagnosis after the task (in check mode and on a refusal, the one
      the task acted on), as C(zel-status --json) gives it in C(values).
  returned: always
  type: dict
  contains:
    state:
      description: C(running), C(stopped), C(crashed), C(wedged), C(impostor), C(busy), C(foreign_host), C(not_an_instance), C(unreadable) or C(unknown).
      type: str
    summary:
      description: The state in one sentence.
      type: str
    remedy:
      description: What to run about it (empty when nothing).
      type: str
    master_pid:
      description: The recorded master process ID, or null.
      type: int
    processes:
      description: Every process a record, the ping or the scan names, with its verdict.
      type: list
      elements: dict
    files:
      description: The files of the run a purge deletes.
      type: list
      elements: dict
diagnosis_before:
  description: The diagnosis taken before anything was done.
  returned: always
  type: dict
plan:
  description:
    - The plan of the last kill or purge (C(zel-stop --json) C(values.plan)),
      in check mode the dry run's; null when none was needed.
    - C(processes) lists each live process with C(pid), C(role), C(verdict),
      C(signal) (planned), C(why) and C(signalled) (null in a dry run);
      C(files) each file with C(path), C(what) and C(deleted); C(keep_files)
      and C(keep_reason) tell whether and why the files stay.
  returned: always
  type: dict
pid:
  description: The master process ID of the running server after the task, or null.
  returned: always
  type: int
log_file:
  description: The server's log file, when the task started it.
  returned: always
  type: str
actions:
  description:
    - Each tool the task ran that acts on the instance (dry runs included),
      with C(command), C(exit_code), C(outcome) and C(message).
  returned: always
  type: list
  elements: dict
would_do:
  description:
    - The steps the task takes, or in check mode would take (C(create),
      C(kill), C(kill_forced), C(purge), C(start), C(stop), C(stop_or_kill),
      C(restart)).
  returned: always
  type: list
  elements: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qozel.instance.plugins.module_utils.zel_tools import (
    Tools, ToolError, failure_text, state_text, valid_root, valid_timeout)

NEEDS_FORCE = ("wedged", "impostor", "foreign_host")
NEVER = ("busy", "unknown", "unreadable")
WANTS_RUNNING = ("started", "restarted")


class Refusal(Exception):
    pass


def steps_for(d, target, force):
    """The steps that bring an instance in the diagnosed state to `target`."""
    s = d["state"]
    if s == "not_an_instance":
        if target == "present":
            return ["create"]
        if target in WANTS_RUNNING:
            return ["create", "start"]
        raise Refusal("")
    if s in NEVER:
        raise Refusal("")
    if target == "present":
        return []
    if s in NEEDS_FORCE:
        if not force:
            raise Refusal("Set force: true to %s." % (
                "kill it with zel-stop --kill --force" if s == "wedged" else "purge the files of its run"))
        clear = ["kill_forced"] if s == "wedged" else ["purge"]
        return clear + (["start"] if target in WANTS_RUNNING else [])
    if s == "crashed":
        clear = ["kill_forced" if force else "kill"]
        return clear + (["start"] if target in WANTS_RUNNING else [])
    if s == "running":
        return {"started": [], "restarted": ["restart"], "stopped": ["stop_or_kill" if force else "stop"],
                "killed": ["kill_forced" if force else "kill"]}[target]
    # stopped
    return ["start"] if target in WANTS_RUNNING else []


def main():
    module = AnsibleModule(
        argument_spec=dict(
            root=dict(type="path", required=True),
            state=dict(type="str", default="started",
                       choices=["present", "started", "stopped", "restarted", "killed"]),
            timeout=dict(type="float"),
            force=dict(type="bool", default=False),
            http=dict(type="str"),
            legacy=dict(type="bool", default=False),
            bin_dir=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    # Before any tool runs: a relative root would be taken from the module's
    # working folder, and a timeout the tools refuse would end in a usage
    # error instead of the task's own message.
    for why in (valid_root(p["root"]), valid_timeout(p["timeout"])):
        if why:
            module.fail_json(msg=why)
    root = os.path.normpath(p["root"])
    target = p["state"]
    tools = Tools(module, p["bin_dir"], p["timeout"])
    result = dict(changed=False, root=root, state=target, plan=None, pid=None, log_file=None, actions=tools.calls)

    def finish(diagnosis, predicted=None, **extra):
        result.update(extra)
        result["diagnosis"] = diagnosis
        if module._diff:
            after = predicted if predicted is not None else diagnosis
            result["diff"] = dict(before=state_text(before), after=state_text(after),
                                  before_header=root, after_header=root)
        if result.get("pid") is None and diagnosis.get("state") == "running":
            result["pid"] = diagnosis.get("master_pid")
        return result

    def fail(msg, diagnosis=None, **extra):
        module.fail_json(msg=msg, **finish(diagnosis if diagnosis is not None else before, **extra))

    try:
        before = tools.diagnose(root)
        result["diagnosis_before"] = before
        try:
            steps = steps_for(before, target, p["force"])
        except Refusal as r:
            text = (before.get("summary") or before["state"]) + ("\n" + before["remedy"] if before.get("remedy") else "")
            fail(text + ("\n" + str(r) if str(r) else ""))
        result["would_do"] = steps

        if module.check_mode:
            for step in steps:
                if step in ("kill", "kill_forced", "purge"):
                    args = ["--purge"] if step == "purge" else ["--kill"] + (["--force"] if step == "kill_forced" else [])
                    e = tools.run("zel-stop", root, *(args + ["--dry-run"]))
                    result["plan"] = e["values"].get("plan")
                    if e["exit_code"] != 0:
                        fail(failure_text(e), rc=e["exit_code"])
            predicted = dict(state="running" if target in WANTS_RUNNING else "stopped", summary="")
            if target == "present":
                predicted = dict(state="stopped" if steps else before["state"],
                                 master_pid=before.get("master_pid"), summary="" if steps else before.get("summary"))
            module.exit_json(**finish(before, predicted if steps else None, changed=bool(steps)))

        changed = False
        for step in steps:
            if step == "create":
                args = []
                if p["http"]:
                    args += ["--http", p["http"]]
                if p["legacy"]:
                    args.append("--legacy")
                e = tools.run("zel-create", root, *args, timed=False)
                done = e["exit_code"] == 0
            elif step in ("kill", "kill_forced", "purge"):
                args = ["--purge"] if step == "purge" else ["--kill"] + (["--force"] if step == "kill_forced" else [])
                e = tools.run("zel-stop", root, *args)
                result["plan"] = e["values"].get("plan")
                done = e["exit_code"] == 0
                changed = changed or bool(e["values"].get("changed"))
            elif step in ("stop", "stop_or_kill"):
                e = tools.run("zel-stop", root, *(["--kill-after", "--force"] if step == "stop_or_kill" else []))
                result["plan"] = e["values"].get("plan")
                done = e["exit_code"] == 0
                changed = changed or bool(e["values"].get("changed"))
            else:
                e = tools.run("zel-restart" if step == "restart" else "zel-start", root)
                done = e["exit_code"] == 0
                result["log_file"] = e["values"].get("log_file")
                if e["values"].get("started"):
                    result["pid"] = e["values"].get("pid")
            if step in ("create", "start", "restart"):
                changed = changed or done
            result["changed"] = changed
            if not done:
                fail(failure_text(e), tools.diagnose(root), rc=e["exit_code"])

        after = tools.diagnose(root) if steps else before
        wanted = {"present": None, "started": "running", "restarted": "running",
                  "stopped": "stopped", "killed": "stopped"}[target]
        if wanted and after["state"] != wanted:
            fail("The instance is %s after the task, not %s: %s" % (after["state"], wanted, after.get("summary")), after)
        module.exit_json(**finish(after, changed=changed))
    except ToolError as e:
        module.fail_json(msg=str(e), **result)


if __name__ == "__main__":
    main()
