"""The whole run lives in process and network namespaces of its own.

No process outlives the run, no signal or packet can leave it, and inside it the tests are root,
whoever started them. Tests and nodes share the process namespace, so a pid means the same to both.
"""

import os
import sys

_MARK = "KIV_TEST_SANDBOX"


def inside():
    return _MARK in os.environ


def has_real_root():
    """Whether there are other accounts to change to: a user namespace maps only our own."""
    return os.environ[_MARK] == "0"


def restart_inside():
    """Replaces this process with the same command in a new sandbox."""
    os.environ[_MARK] = str(os.geteuid())
    unshare = ["unshare", "--net", "--pid", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    # Ignored signals and the umask are inherited, and would differ from one caller to the next.
    os.umask(0o022)
    command = ["env", "--default-signal", sys.executable, *sys.orig_argv[1:]]
    # The shell stays as process 1, and reaps detached daemons as a real init would.
    init = ["sh", "-c", '"$@"; exit $?', "init"]
    os.execvp("unshare", [*unshare, *init, *command])
