"""Writing files whole or not at all (folders: atomic_folder.py).

A temporary file is created anew (O_EXCL) and never through a symbolic link (O_NOFOLLOW): whatever
stands at its name, a link planted there included, is not written through. The file it replaces
keeps its permissions.
"""

import contextlib
import glob
import os
import re
import stat
from pathlib import Path

_TEMPORARY = re.compile(r"^\..+\.tmp-[0-9]+$")


def _temporary_name(path: Path) -> Path:
    return path.with_name(f".{path.name}.tmp-{os.getpid()}")


def _create_temporary(temporary: Path, target: Path) -> int:
    try:
        replaced = os.lstat(target)
        mode = replaced.st_mode & 0o777 if stat.S_ISREG(replaced.st_mode) else None
    except FileNotFoundError:
        mode = None
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(temporary, flags, 0o666)
    except FileExistsError:  # an earlier process's with this pid, or a link put there: removed, not followed
        os.unlink(temporary)
        fd = os.open(temporary, flags, 0o666)
    if mode is not None:
        with contextlib.suppress(OSError):  # a file system without permissions
            os.fchmod(fd, mode)
    return fd


@contextlib.contextmanager
def atomic_output(path: Path, binary: bool = False):
    """A file object whose contents replace `path` only when the block ends without an error."""
    temporary = _temporary_name(path)
    fd = _create_temporary(temporary, path)
    try:
        with open(
            fd, "wb" if binary else "w", encoding=None if binary else "utf-8", newline=None if binary else ""
        ) as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    with contextlib.suppress(OSError):  # the rename itself reaches the disk with its folder
        folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)


def write_atomically(path: Path, content) -> None:
    with atomic_output(path, binary=isinstance(content, bytes)) as f:
        f.write(content)


def remove_stale_temporaries(path: Path) -> None:
    """Temporary files of earlier runs on this output that were stopped while writing it, and when
    the output is a folder (a package), those inside it. Only the holder of the output's run lock
    calls this, so no live writer owns them."""
    for stale in glob.glob(glob.escape(str(path.parent / f".{path.name}.tmp-")) + "*"):
        with contextlib.suppress(OSError):
            os.unlink(stale)
    if path.is_dir() and not path.is_symlink():
        remove_temporaries_in(path, recursive=False)


def remove_temporaries_in(folder: Path, recursive: bool) -> None:
    for root, _, names in os.walk(folder):
        for name in names:
            if _TEMPORARY.match(name):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(root, name))
        if not recursive:
            break
