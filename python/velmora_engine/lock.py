"""One run per output: an advisory lock on a file beside the output.

The kernel drops a flock when its holder dies, however it dies, so a dead run's lock is free to the
next run without any staleness guess; the file holds the holder's pid and host only to name it in
the refusal. The lock file is removed by its holder at the end of a run; a run that locked a file
which was removed meanwhile locks the new one instead.
"""

import fcntl
import os
import socket
from typing import Optional


class Busy(Exception):
    """Another run holds the lock."""


class RunLock:
    def __init__(self, path: str):
        self.path = path
        self._fd: Optional[int] = None

    def acquire(self) -> None:
        while True:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = os.pread(fd, 256, 0).decode("utf-8", "replace").strip() or "unknown"
                os.close(fd)
                raise Busy(
                    f"another run is writing this output ({holder}); wait for it to end, or stop it first"
                ) from None
            try:
                same = os.fstat(fd).st_ino == os.stat(self.path).st_ino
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
