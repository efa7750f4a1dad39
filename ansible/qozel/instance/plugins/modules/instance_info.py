#!/usr/bin/python
# -*- coding: utf-8 -*-
# The diagnosis of instance roots, from zel-status --json.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: instance_info
short_description: The diagnosis of one or more server instances
version_added: "1.1.0"
description:
  - Runs C(zel-status --json) over the roots given and returns each root's
    diagnosis, for C(register:) and conditions. Changes nothing and takes no
    lock; a root whose exclusive lock another tool holds is reported as
    C(busy).
options:
  roots:
    description:
      - The instance roots, each an absolute path. An empty or relative one
        is refused before the tool runs.
    type: list
    elements: path
    required: true
    aliases: [root]
  timeout:
    description:
      - Seconds the query of each root may take (C(zel-status --timeout);
        5 when not given), from 0 to 1e9.
    type: float
  bin_dir:
    description:
      - The folder of the zel-* tools; they are looked for on C(PATH) when
        not given.
    type: path
notes:
  - Supports check mode (it changes nothing in either mode).
seealso:
  - module: qozel.instance.instance
author:
  - The libqozel_instance developers
'''

EXAMPLES = r'''
- name: Read the state of two instances
  qozel.instance.instance_info:
    roots: [/srv/a, /srv/b]
  register: zel

- name: Restart what is not running
  qozel.instance.instance:
    root: "{{ item.root }}"
    state: started
  loop: "{{ zel.instances }}"
  when: item.state in ['stopped', 'crashed']
'''

RETURN = r'''
instances:
  description:
    - One diagnosis per root, in the order given, as C(zel-status --json)
      gives it in C(values) (C(root), C(state), C(summary), C(remedy),
      C(remedy_action), C(master_pid), C(processes), C(files), ...), with
      C(exit_code) the root's status code.
  returned: always
  type: list
  elements: dict
states:
  description: Each absolute root with its state.
  returned: always
  type: dict
  sample: {"/srv/a": "running", "/srv/b": "crashed"}
diagnosis:
  description: The diagnosis of the root, when exactly one was given.
  returned: when one root is given
  type: dict
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qozel.instance.plugins.module_utils.zel_tools import (
    Tools, ToolError, failure_text, valid_root, valid_timeout)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            roots=dict(type="list", elements="path", required=True, aliases=["root"]),
            timeout=dict(type="float"),
            bin_dir=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    if not module.params["roots"]:
        module.fail_json(msg="roots is empty")
    # Before the tool runs: a relative root would be taken from the module's
    # working folder.
    for why in [valid_root(r) for r in module.params["roots"]] + [valid_timeout(module.params["timeout"])]:
        if why:
            module.fail_json(msg=why)
    roots = [os.path.normpath(r) for r in module.params["roots"]]
    tools = Tools(module, module.params["bin_dir"], module.params["timeout"])
    try:
        envelopes = tools.run("zel-status", None, roots=roots)
    except ToolError as e:
        module.fail_json(msg=str(e))
    instances = []
    for e in envelopes:
        values = e["values"]
        if not isinstance(values.get("state"), str):
            # A failure before the diagnosis (a usage error): the message says why.
            module.fail_json(msg=failure_text(e), rc=e["exit_code"])
        instances.append(values)
    result = dict(changed=False, instances=instances,
                  states=dict((e["root"], v["state"]) for e, v in zip(envelopes, instances)))
    if len(instances) == 1:
        result["diagnosis"] = instances[0]
    module.exit_json(**result)


if __name__ == "__main__":
    main()
