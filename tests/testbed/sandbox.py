"""The whole run lives in process and network namespaces of its own.

No process outlives the run, no signal or packet can leave it, and inside it the tests are root,
whoever started them. Tests and nodes share the process namespace, so a pid means the same to both.
"""

import os
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

_MARK = "KIV_TEST_SANDBOX"


class Refused(Exception):
    """This machine or account cannot have a sandbox; the text says what it needs."""


def inside():
    return _MARK in os.environ


def has_real_root():
    """Whether there are other accounts to change to: a user namespace maps only our own."""
    return os.environ[_MARK] == "0"


def restart_inside():
    """Replaces this process with the same command in a new sandbox. Raises Refused where there
    can be none."""
    os.environ[_MARK] = str(os.geteuid())
    unshare = ["unshare", "--net", "--pid", "--mount-proc", "--kill-child"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    tried = subprocess.run([*unshare, "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        raise Refused(f"the end-to-end tests need namespaces of their own, and here "
                      f"`{' '.join(unshare)}` said: {tried.stderr.strip() or tried.returncode}")
    # Inside, every account is root, and would share root's temporary folders with the others.
    os.environ["TMPDIR"] = str(_own_temporary_folder())
    # Ignored signals and the umask are inherited, and would differ from one caller to the next.
    os.umask(0o022)
    command = ["env", "--default-signal", sys.executable, *sys.orig_argv[1:]]
    # The shell stays as process 1, and reaps detached daemons as a real init would.
    init = ["sh", "-c", '"$@"; exit $?', "init"]
    os.execvp("unshare", [*unshare, *init, *command])


def _own_temporary_folder():
    """This account's folder for the temporary files of its runs. Others may read it, since a test
    may change to another account."""
    folder = Path(tempfile.gettempdir()) / f"kiv-tests-{os.geteuid()}"
    try:
        folder.mkdir(mode=0o755)
    except FileExistsError:
        pass
    found = folder.lstat()
    if not stat.S_ISDIR(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
        raise Refused(f"{folder} is not a folder that only this account may write: remove it, "
                      "or set TMPDIR to another")
    return folder
