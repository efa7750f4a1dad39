"""The shared fixtures of the end-to-end tests, one concept a module.

- programs: the built tools and the stand-in server under test (the folder
  given with --bin-dir), and the entry point of a test module.
- processes: the process table as the tests look at it: the stand-in's
  processes of a root, reaping them as their subreaper, bounded waits.
- users: running a program as another user (setpriv) and checking who owns
  an instance's files.
- files: an instance's files from outside: its records, a snapshot of a
  folder, what the stand-in wrote to its log.
- cases: the test case bases: a fresh temporary folder with instance roots,
  the tools run with bounded waits, and every stand-in process a test left
  ended by its PID.

A test module is run as a script from this folder's parent, which Python
puts first on the module path, so `import support` finds this package.
"""
