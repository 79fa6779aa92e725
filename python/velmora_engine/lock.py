"""One run per output: an advisory lock on a file beside the output.

The kernel drops a flock when its holder dies, however it dies, so a dead run's lock is free to the
next run without any staleness guess; the file holds the holder's pid and host only to name it in
the refusal. The lock file is removed by its holder at the end of a run; a run that locked a file
which was removed meanwhile locks the new one instead.

The lock's path is opened without following a symbolic link: anything there but a regular file (a
link, a folder, a pipe, a device) is refused as it is, never opened through or written.
"""

import errno
import fcntl
import os
import socket
import stat
from typing import Optional


class Busy(Exception):
    """Another run holds the lock."""


class NotALockFile(Exception):
    """Something other than a regular file stands at the lock's path."""


def odd_file(path: str) -> Optional[str]:
    """What stands at `path` when it is something but a regular file ("a symbolic link", ...), looked
    at without following a link; None when it is a regular file or nothing."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISREG(mode):
        return None
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a named pipe"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "not a regular file"


def _refuse_odd(path: str) -> None:
    kind = odd_file(path)
    if kind is not None:
        raise NotALockFile(
            f"{path} is {kind}, not a lock file of this tool; remove it (it is left as it is) and run again"
        )


class RunLock:
    def __init__(self, path: str):
        self.path = path
        self._fd: Optional[int] = None

    def acquire(self) -> None:
        while True:
            _refuse_odd(self.path)
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
            except OSError as error:
                if error.errno == errno.ELOOP:  # a link made since the look above
                    _refuse_odd(self.path)
                raise
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                os.close(fd)
                _refuse_odd(self.path)
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip() or "unknown"
                os.close(fd)
                raise Busy(
                    f"another run is writing this output ({holder}); wait for it to end, or stop it first"
                ) from None
            try:
                same = os.fstat(fd).st_ino == os.lstat(self.path).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
            os.close(fd)  # locked a file its holder had just removed: lock the current one
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"pid {os.getpid()} on {socket.gethostname()}\n".encode(), 0)
        self._fd = fd

    def release(self, remove: bool) -> None:
        if self._fd is None:
            return
        if remove:
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass
        os.close(self._fd)
        self._fd = None
