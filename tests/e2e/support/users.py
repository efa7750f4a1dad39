"""Running a program as another user, and who owns an instance's files.
Permission tests drop to the other user with setpriv; user 65534 is the
service user that owns an instance root's files in the tests of root acting
on another user's instance."""

import os

# The service user whose instances root's tools act on.
OWNER = 65534


def as_user(uid):
    """The command prefix that runs a program as user and group `uid`, with
    no supplementary groups."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


AS_OWNER = as_user(OWNER)


def owners_other_than(root, uid):
    """Every file and folder at or below `root` whose owner is not `uid`."""
    wrong = []
    for folder, dirs, files in os.walk(root):
        for name in [None] + dirs + files:
            path = folder if name is None else os.path.join(folder, name)
            st = os.lstat(path)
            if st.st_uid != uid or st.st_gid != uid:
                wrong.append(f"{path} ({st.st_uid}:{st.st_gid})")
    return wrong
