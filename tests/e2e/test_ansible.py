#!/usr/bin/env python3
"""The Ansible collection qozel.instance with Debian's ansible-core.

Builds the collection from its source folder with ansible-galaxy, installs
the tarball into a temporary collections path, checks that ansible-doc
renders its modules, and runs playbooks on three stand-in instances in a
temporary folder, with the tools of the build tree (bin_dir). Every ANSIBLE_*
setting points into the temporary folder, HOME included, so nothing is read
from or written to the user's home. Every subprocess runs under a timeout and
every stand-in process is ended by its PID when the test ends.

    test_ansible.py --bin-dir DIR --collection SOURCE_DIR [unittest arguments]
"""

import glob
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import unittest

# The helpers are imported from the source tree, which is left unwritten.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import processes, programs  # noqa: E402
from support.cases import ToolTestCase  # noqa: E402
from support.files import snapshot  # noqa: E402
from support.processes import reap_orphans, stand_in_processes, wait_until  # noqa: E402

COLLECTION = None

CONVERGE = """
- hosts: localhost
  gather_facts: false
  tasks:
    - name: Create and start every instance
      qozel.instance.instance:
        root: "{{ base }}/{{ item.name }}"
        http: "127.0.0.1:{{ item.port }}"
        state: started
        bin_dir: "{{ bin_dir }}"
        timeout: 30
      loop: "{{ instances }}"
      register: up
    - ansible.builtin.assert:
        that:
          - up.results | selectattr('changed') | list | length == expect_changed | int
          - up.results | map(attribute='diagnosis') | map(attribute='state') | unique | list == ['running']
          - up.results | map(attribute='pid') | select('integer') | list | length == 3
"""

# Run with --check --diff: reports what would change, changes nothing.
CHECK = """
- hosts: localhost
  gather_facts: false
  tasks:
    - qozel.instance.instance: {root: "{{ base }}/a", state: stopped, bin_dir: "{{ bin_dir }}"}
      register: stop_a
    - qozel.instance.instance: {root: "{{ base }}/b", state: killed, bin_dir: "{{ bin_dir }}"}
      register: kill_b
    - qozel.instance.instance: {root: "{{ base }}/c", state: restarted, bin_dir: "{{ bin_dir }}"}
      register: restart_c
    - qozel.instance.instance: {root: "{{ base }}/c", state: started, bin_dir: "{{ bin_dir }}"}
      register: start_c
    - ansible.builtin.assert:
        that:
          - stop_a is changed and stop_a.would_do == ['stop'] and stop_a.diagnosis.state == 'running'
          - kill_b is changed and kill_b.would_do == ['kill']
          - kill_b.plan.processes | selectattr('signal') | list | length == 4
          - kill_b.plan.processes | rejectattr('signalled', 'none') | list | length == 0
          - kill_b.plan.processes[0].role == 'master' and kill_b.plan.processes[0].pid == kill_b.diagnosis.master_pid
          - kill_b.plan.files | selectattr('what', 'equalto', 'master PID record') | list | length == 1
          - restart_c is changed and restart_c.would_do == ['restart']
          - start_c is not changed and start_c.would_do == []
"""

STOP = """
- hosts: localhost
  gather_facts: false
  tasks:
    - qozel.instance.instance: {root: "{{ base }}/a", state: stopped, bin_dir: "{{ bin_dir }}"}
      register: stop_a
    - ansible.builtin.assert:
        that:
          - stop_a.changed == (expect_changed | bool)
          - stop_a.diagnosis.state == 'stopped' and stop_a.pid is none
"""

RECOVER = """
- hosts: localhost
  gather_facts: false
  tasks:
    - qozel.instance.instance: {root: "{{ base }}/b", state: started, bin_dir: "{{ bin_dir }}"}
      register: b
    - ansible.builtin.assert:
        that:
          - b is changed and b.diagnosis_before.state == 'crashed' and b.would_do == ['kill', 'start']
          - b.plan.kind == 'kill' and b.plan.keep_files == false
          - b.plan.files | rejectattr('deleted') | list | length == 0
          - b.diagnosis.state == 'running' and b.pid == b.diagnosis.master_pid and b.pid != crashed_pid | int
"""

WEDGED = """
- hosts: localhost
  gather_facts: false
  tasks:
    - qozel.instance.instance: {root: "{{ base }}/c", state: started, bin_dir: "{{ bin_dir }}"}
      register: w_start
      ignore_errors: true
    - qozel.instance.instance: {root: "{{ base }}/c", state: killed, bin_dir: "{{ bin_dir }}"}
      register: w_kill
      ignore_errors: true
    - qozel.instance.instance: {root: "{{ base }}/c", state: killed, force: true, bin_dir: "{{ bin_dir }}"}
      register: w_dry
      check_mode: true
    - qozel.instance.instance: {root: "{{ base }}/c", state: killed, force: true, bin_dir: "{{ bin_dir }}"}
      register: w_forced
    - ansible.builtin.assert:
        that:
          - w_start is failed and w_start.diagnosis.state == 'wedged'
          - w_start.msg.startswith(w_start.diagnosis.summary) and 'runs but does not answer properly' in w_start.msg
          - w_start.diagnosis.remedy in w_start.msg and w_start.actions == []
          - w_kill is failed and w_kill.diagnosis.state == 'wedged'
          - w_dry is changed and w_dry.plan.force and w_dry.would_do == ['kill_forced']
          - w_dry.diagnosis.state == 'wedged'
          - w_forced is changed and w_forced.diagnosis.state == 'stopped'
          - wedged_pid | int in (w_forced.plan.processes | selectattr('signalled') | map(attribute='pid') | list)
"""

INFO = """
- hosts: localhost
  gather_facts: false
  tasks:
    - qozel.instance.instance_info:
        roots: ["{{ base }}/a", "{{ base }}/b", "{{ base }}/c", "{{ base }}/none"]
        bin_dir: "{{ bin_dir }}"
      register: info
    - ansible.builtin.assert:
        that:
          - info is not changed
          - info.instances | map(attribute='state') | list == ['stopped', 'running', 'stopped', 'not_an_instance']
          - info.states[base ~ '/b'] == 'running'
"""

RECAP = re.compile(r"^localhost\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+"
                   r"skipped=(\d+)\s+rescued=(\d+)\s+ignored=(\d+)", re.M)


class AnsibleTest(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.roots = []
        self.work = os.path.join(self.base, "ansible")
        os.makedirs(self.work)
        self.instances = []
        for name in ("a", "b", "c"):
            self.use_root(name)
            self.instances.append({"name": name, "port": self.port})
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        config = os.path.join(self.work, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\nretry_files_enabled = False\n")
        places = {"ANSIBLE_HOME": "home", "ANSIBLE_LOCAL_TEMP": "tmp-local", "ANSIBLE_REMOTE_TEMP": "tmp-remote",
                  "ANSIBLE_COLLECTIONS_PATH": "collections", "ANSIBLE_GALAXY_CACHE_DIR": "galaxy-cache",
                  "ANSIBLE_GALAXY_TOKEN_PATH": "galaxy-token", "ANSIBLE_PERSISTENT_CONTROL_PATH_DIR": "pc",
                  "ANSIBLE_SSH_CONTROL_PATH_DIR": "cp", "HOME": "home"}
        for key, place in places.items():
            self.env[key] = os.path.join(self.work, place)
        os.makedirs(self.env["HOME"])
        self.env.update(ANSIBLE_CONFIG=config, ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0",
                        ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="0", ANSIBLE_PYTHON_INTERPRETER=sys.executable,
                        ANSIBLE_LOCALHOST_WARNING="0", ANSIBLE_INVENTORY_UNPARSED_WARNING="0")
        self.vars = os.path.join(self.work, "vars.json")

    def run_ansible(self, *argv, check=True):
        r = subprocess.run(list(argv), capture_output=True, text=True, env=self.env, timeout=300,
                           stdin=subprocess.DEVNULL, cwd=self.work)
        reap_orphans()
        if check:
            self.assertEqual(r.returncode, 0, f"{argv}\n{r.stdout}\n{r.stderr}")
        return r

    def play(self, text, *options, **extra):
        """Runs a playbook; returns (ok, changed, failed, ignored) of its recap and its output."""
        book = os.path.join(self.work, "play.yml")
        with open(book, "w") as f:
            f.write(text)
        with open(self.vars, "w") as f:
            json.dump({"base": self.base, "bin_dir": programs.BIN_DIR, "instances": self.instances, **extra}, f)
        r = self.run_ansible("ansible-playbook", "-i", "localhost,", "-c", "local", "-e", "@" + self.vars,
                             *options, book)
        recap = RECAP.search(r.stdout)
        self.assertIsNotNone(recap, r.stdout)
        ok, changed, _, failed, _, _, ignored = map(int, recap.groups())
        return (changed, failed, ignored), r.stdout

    def everything(self):
        return snapshot(self.base + "/a"), snapshot(self.base + "/b"), snapshot(self.base + "/c"), \
            [stand_in_processes(r) for r in self.roots]

    def master(self, name):
        with open(os.path.join(self.base, name, ".zel_master_pid")) as f:
            return int(f.read().split()[0])

    def install_collection(self):
        """Builds and installs the collection as an operator would, into the
        temporary path."""
        dist = os.path.join(self.work, "dist")
        self.run_ansible("ansible-galaxy", "collection", "build", COLLECTION, "--output-path", dist)
        tarballs = glob.glob(os.path.join(dist, "qozel-instance-*.tar.gz"))
        self.assertEqual(len(tarballs), 1, os.listdir(dist))
        self.run_ansible("ansible-galaxy", "collection", "install", tarballs[0], "-p", self.env["ANSIBLE_COLLECTIONS_PATH"])
        self.assertTrue(os.path.isfile(os.path.join(self.env["ANSIBLE_COLLECTIONS_PATH"], "ansible_collections",
                                                    "qozel", "instance", "plugins", "modules", "instance.py")))

    def recording_tools(self, name, fake_status=None):
        """A bin_dir whose zel-* programs append their arguments to its
        calls.log, one call a line, then run the real tool; with fake_status,
        zel-status writes that text instead and exits 2. Returns (bin_dir,
        the list of calls so far)."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        log = os.path.join(folder, "calls.log")
        for tool in ("zel-create", "zel-start", "zel-stop", "zel-restart", "zel-status"):
            with open(os.path.join(folder, tool), "w") as f:
                f.write('#!/bin/sh\nprintf "%%s\\n" "%s $*" >>%s\n' % (tool, shlex.quote(log)))
                if fake_status is not None and tool == "zel-status":
                    f.write("cat <<'EOF'\n%s\nEOF\nexit 2\n" % fake_status)
                else:
                    f.write('exec %s "$@"\n' % shlex.quote(os.path.join(programs.BIN_DIR, tool)))
            os.chmod(os.path.join(folder, tool), 0o755)

        def calls():
            if not os.path.exists(log):
                return []
            with open(log) as f:
                return f.read().splitlines()
        return folder, calls

    def results_of(self, tasks):
        """Runs each (module, arguments) as a task whose failure is ignored;
        returns the counts of the recap, the output and each task's result."""
        book = "- hosts: localhost\n  gather_facts: false\n  tasks:\n"
        for i, (module, args) in enumerate(tasks):
            book += "    - qozel.instance.%s: %s\n      ignore_errors: true\n      register: r%d\n" % (
                module, json.dumps(args), i)
        written = os.path.join(self.work, "results.json")
        book += "    - ansible.builtin.copy:\n        dest: %s\n        content: \"{{ [%s] | to_json }}\"\n" % (
            json.dumps(written), ", ".join("r%d" % i for i in range(len(tasks))))
        counts, out = self.play(book)
        with open(written) as f:
            return counts, out, json.load(f)

    def test_collection_on_three_instances(self):
        self.install_collection()
        r = self.run_ansible("ansible-doc", "qozel.instance.instance")
        for shown in ("= root", "- bin_dir", "- force", "- state", "- http", "- timeout", "EXAMPLES", "RETURN VALUES"):
            self.assertIn(shown, r.stdout)
        # Debian's ansible-core renders no markup newer than its own: none of
        # it is left raw in the text.
        for module in ("qozel.instance.instance", "qozel.instance.instance_info"):
            text = self.run_ansible("ansible-doc", module).stdout
            self.assertIsNone(re.search(r"\b(?:RV|[VOEP])\(", text), text)
        r = self.run_ansible("ansible-doc", "--json", "qozel.instance.instance", "qozel.instance.instance_info")
        docs = json.loads(r.stdout)
        self.assertEqual(sorted(docs["qozel.instance.instance"]["doc"]["options"]),
                         ["bin_dir", "force", "http", "legacy", "root", "state", "timeout"])
        self.assertEqual(sorted(docs["qozel.instance.instance_info"]["doc"]["options"]),
                         ["bin_dir", "roots", "timeout"])
        self.assertIn("diagnosis", docs["qozel.instance.instance"]["return"])

        # Create and start all; the same play again changes nothing.
        self.assertEqual(self.play(CONVERGE, expect_changed=3)[0], (1, 0, 0))
        self.assertEqual(self.play(CONVERGE, expect_changed=0)[0], (0, 0, 0))

        # Check mode: every file below the roots and every process as before.
        before = self.everything()
        counts, out = self.play(CHECK, "--check", "--diff")
        self.assertEqual(counts, (3, 0, 0), out)
        self.assertEqual(out.count("\n-state: running\n"), 2, out)
        self.assertEqual(out.count("\n+state: stopped\n"), 2, out)
        self.assertEqual(self.everything(), before)

        # Stop one, twice: the second run changes nothing.
        self.assertEqual(self.play(STOP, expect_changed=True)[0], (1, 0, 0))
        r = self.tool("zel-status", self.roots[0])
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertEqual(stand_in_processes(self.roots[0]), {})
        self.assertEqual(self.play(STOP, expect_changed=False)[0], (0, 0, 0))

        # Crash one (SIGKILL of its master; its children end with it) and
        # bring it back.
        crashed = self.master("b")
        os.kill(crashed, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.roots[1])), stand_in_processes(self.roots[1]))
        self.assertEqual(self.tool("zel-status", self.roots[1]).returncode, 1)
        self.assertEqual(self.play(RECOVER, crashed_pid=crashed)[0], (1, 0, 0))

        # A wedged one: refused without force, killed with it.
        r = self.tool("zel-stop", self.roots[2])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.tool("zel-start", self.roots[2], "--test-fault", "never-answer", "--keep", "--timeout", "3")
        self.assertEqual(r.returncode, 1, r.stderr)
        wedged = self.master("c")
        self.assertEqual(stand_in_processes(self.roots[2]).get(wedged), "zel_master_app")
        counts, out = self.play(WEDGED, wedged_pid=wedged)
        self.assertEqual(counts, (2, 0, 2), out)
        self.assertTrue(wait_until(lambda: not stand_in_processes(self.roots[2])), stand_in_processes(self.roots[2]))

        self.assertEqual(self.play(INFO)[0], (0, 0, 0))

    def test_input_is_refused_before_any_tool_runs(self):
        self.install_collection()
        bin_dir, calls = self.recording_tools("recorded")
        cases = [
            ("instance", {"root": ""}, "root is empty"),
            ("instance", {"root": "rel2"}, "root rel2 is not an absolute path"),
            ("instance", {"root": self.base + "/x", "timeout": -3}, "timeout -3.0 is not a number of seconds"),
            ("instance", {"root": self.base + "/x", "timeout": "nan"}, "timeout nan is not a number of seconds"),
            ("instance", {"root": self.base + "/x", "timeout": "inf"}, "timeout inf is not a number of seconds"),
            ("instance_info", {"roots": [self.base + "/x", "rel2"]}, "root rel2 is not an absolute path"),
            ("instance_info", {"roots": [self.base + "/x"], "timeout": -1}, "timeout -1.0 is not a number"),
        ]
        (changed, failed, ignored), out, results = self.results_of(
            [(module, dict(args, bin_dir=bin_dir)) for module, args, _ in cases])
        self.assertEqual((changed, failed, ignored), (1, 0, len(cases)), out)
        self.assertNotIn("MODULE FAILURE", out)
        for (module, args, expected), result in zip(cases, results):
            with self.subTest(module=module, args=args):
                self.assertTrue(result.get("failed"), result)
                self.assertIn(expected, result["msg"])
                self.assertNotIn("Traceback", json.dumps(result))
        self.assertEqual(calls(), [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "rel2")))
        self.assertFalse(os.path.exists(self.base + "/x"))

    def test_a_tool_that_fails_is_a_failed_task_with_its_message(self):
        # Whatever zel-status's values hold, the task fails with the tool's
        # message and exit code, never a traceback.
        self.install_collection()
        envelope = {"tool": "zel-status", "root": self.base + "/x", "outcome": "unknown", "exit_code": 2,
                    "exit_meaning": "usage", "message": "--timeout wants a number of seconds, 0 or more"}
        cases = [
            ("null values", json.dumps(dict(envelope, values=None)), "--timeout wants a number of seconds, 0 or more (zel-status exited 2)"),
            ("values without a state", json.dumps(dict(envelope, values={"summary": "?"})), "(zel-status exited 2)"),
            ("values that are a list", json.dumps(dict(envelope, values=[1])), "without its exit code or values (exit 2)"),
            ("no exit code", json.dumps({"tool": "zel-status", "values": {"state": "stopped"}}), "without its exit code"),
            ("not JSON", "zel-status: something else", "no JSON object (exit 2): zel-status: something else"),
        ]
        tasks = []
        for i, (_, text, _) in enumerate(cases):
            bin_dir, _ = self.recording_tools("fake-%d" % i, fake_status=text)
            tasks += [("instance", {"root": self.base + "/x", "bin_dir": bin_dir}),
                      ("instance_info", {"roots": [self.base + "/x"], "bin_dir": bin_dir})]
        (changed, failed, ignored), out, results = self.results_of(tasks)
        self.assertEqual((changed, failed, ignored), (1, 0, len(tasks)), out)
        self.assertNotIn("MODULE FAILURE", out)
        for i, (what, _, expected) in enumerate(cases):
            for (module, _), result in zip(tasks[2 * i:2 * i + 2], results[2 * i:2 * i + 2]):
                with self.subTest(what=what, module=module):
                    self.assertTrue(result.get("failed"), result)
                    self.assertIn(expected, result["msg"])
                    self.assertNotIn("Traceback", json.dumps(result))

    def test_roots_follow_the_end_of_the_options(self):
        self.install_collection()
        bin_dir, calls = self.recording_tools("recorded")
        root = self.base + "/-dash"
        book = ("- hosts: localhost\n  gather_facts: false\n  tasks:\n"
                "    - qozel.instance.instance: %s\n"
                "    - qozel.instance.instance_info: %s\n") % (
            json.dumps({"root": root, "state": "present", "bin_dir": bin_dir, "timeout": 30}),
            json.dumps({"roots": [root], "bin_dir": bin_dir}))
        (changed, failed, ignored), out = self.play(book)
        self.assertEqual((changed, failed), (1, 0), out)
        self.assertTrue(calls(), out)
        for call in calls():
            self.assertTrue(call.endswith(" -- " + root), call)
        self.assertEqual(self.tool("zel-status", "--", root).returncode, 3)

    def test_sources_keep_the_sanity_line_limit(self):
        # ansible-test sanity's pep8 test, run as it runs it (its own venv
        # needs the network): pycodestyle, lines of 160, its ignore list.
        program = shutil.which("ansible-test")
        if program is None:
            self.skipTest("ansible-test is missing (Debian package ansible-core)")
        with open(program) as f:
            python = f.readline()[2:].strip().split()[0]
        r = subprocess.run([python, "-c", "import os, ansible_test; print(os.path.dirname(ansible_test.__file__))"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        ignore = os.path.join(r.stdout.strip(), "_util", "controller", "sanity", "pep8", "current-ignore.txt")
        if subprocess.run([python, "-c", "import pycodestyle"], capture_output=True, timeout=60).returncode != 0:
            self.skipTest("pycodestyle is missing (Debian package python3-pycodestyle; scripts/deps.sh installs it)")
        with open(ignore) as f:
            codes = sorted(line.strip() for line in f if line.strip() and not line.startswith("#"))
        sources = sorted(glob.glob(os.path.join(COLLECTION, "plugins", "*", "*.py")))
        self.assertTrue(sources)
        r = subprocess.run([python, "-m", "pycodestyle", "--max-line-length", "160", "--config", "/dev/null",
                            "--ignore", ",".join(codes)] + sources, capture_output=True, text=True, timeout=120)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)


def main():
    global COLLECTION
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--bin-dir" or args[2] != "--collection":
        sys.exit("usage: test_ansible.py --bin-dir DIR --collection SOURCE_DIR [unittest arguments]")
    programs.set_bin_dir(args[1])
    COLLECTION = os.path.abspath(args[3])
    for program in ("ansible-playbook", "ansible-galaxy", "ansible-doc"):
        if not shutil.which(program):
            sys.exit(f"missing {program}: run scripts/deps.sh (Debian package ansible-core)")
    processes.make_subreaper()
    unittest.main(argv=[sys.argv[0]] + args[4:], verbosity=2)


if __name__ == "__main__":
    main()
