"""Writing files and folders whole or not at all.

A temporary file is created anew (O_EXCL) and never through a symbolic link (O_NOFOLLOW): whatever
stands at its name, a link planted there included, is not written through. The file it replaces
keeps its permissions.

A folder of output (a package, a page with its files) is written into a new folder beside it and
swapped in whole once complete, so that it always holds one whole output, the earlier one or the
new one, never a mix. Such a folder holds only its own files (a predicate on names says which):
it is replaced whole, so a folder holding anything else is never taken as one.
"""

import contextlib
import ctypes
import errno
import glob
import os
import re
import stat
from pathlib import Path
from typing import Callable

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


# ---- folders written whole ------------------------------------------------------------------------

Own = Callable[[str], bool]  # whether a name inside the folder is one of the output's own files


def foreign_entries(output: Path, own: Own) -> list[str]:
    """The names in the folder `output` that are not the output's own, sorted ([] when it does not
    exist)."""
    if not output.is_dir():
        return []
    return sorted(entry.name for entry in os.scandir(output) if not own(entry.name))


@contextlib.contextmanager
def whole_folder(output: Path, own: Own, warn: Callable[[str], None] = lambda message: None, what: str = "output"):
    """A new folder beside `output` for the output to be written into; when the block ends without
    an error it takes the place of `output` in one step (the earlier one is kept until then, and
    removed after), else it is removed and `output` is as it was. Folders left by runs that were
    killed on this output are cleared first. The caller has refused an `output` that holds
    anything but its own files (`foreign_entries`)."""
    clear_leftover_folders(output, own, warn, what)
    staging = output.with_name(f".{output.name}.tmp-{os.getpid()}")
    if staging.is_dir():  # this process's own, from an output it failed to write
        _remove_own(staging, own)
    os.mkdir(staging)
    try:
        if output.is_dir():
            os.chmod(staging, stat.S_IMODE(os.stat(output).st_mode))
        yield staging
        sync_folder(staging)
        _swap_in(staging, output)
    except BaseException:
        with contextlib.suppress(OSError):
            _remove_own(staging, own)
        raise
    sync_folder(output.parent)
    if staging.is_dir() and not _remove_own(staging, own):  # now the earlier output, if there was one
        warn(f"warning: kept the earlier {what}'s folder {staging}: it holds more than a {what}")


def _swap_in(staging: Path, output: Path) -> None:
    """`staging` becomes `output`; an earlier `output` ends up at `staging`'s name."""
    if not output.exists():
        os.rename(staging, output)
        return
    if _exchange(staging, output):
        return
    # Without an exchanging rename the folder is missing for a moment; a run killed then leaves the
    # earlier output under its old name, and the next run puts it back (clear_leftover_folders).
    aside = output.with_name(f".{output.name}.old-{os.getpid()}")
    os.rename(output, aside)
    os.rename(staging, output)
    os.rename(aside, staging)


_AT_FDCWD = -100
_RENAME_EXCHANGE = 2


def _exchange(first: Path, second: Path) -> bool:
    """Swaps two paths in one step (Linux's renameat2 with RENAME_EXCHANGE); False where the
    system or the file system cannot."""
    try:
        renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    renameat2.restype = ctypes.c_int
    if renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(second))


def clear_leftover_folders(
    output: Path, own: Own, warn: Callable[[str], None] = lambda message: None, what: str = "output"
) -> None:
    """Folders that runs on this output left beside it when they were killed: a new output not
    swapped in yet, or the earlier one not yet removed, are removed; an earlier output set aside
    (see _swap_in) is put back when its folder is missing. A folder of a run still alive is left."""
    pattern = re.compile(r"^\." + re.escape(output.name) + r"\.(tmp|old)-(\d+)$")
    try:
        entries = list(os.scandir(output.parent))
    except OSError:
        return
    for entry in sorted(entries, key=lambda e: e.name.startswith(f".{output.name}.tmp-")):  # put back first
        match = pattern.match(entry.name)
        if not match or not entry.is_dir(follow_symlinks=False) or _alive(int(match.group(2))):
            continue
        if match.group(1) == "old" and not os.path.lexists(output):
            os.rename(entry.path, output)
        elif not _remove_own(Path(entry.path), own):
            warn(f"warning: kept {entry.path}, left by a stopped run: it holds more than a {what}")


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return False  # an earlier output of this process is no longer being written
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_own(folder: Path, own: Own) -> bool:
    """Removes an output folder: its own files, then the folder; False (and the folder kept) when
    it holds anything else."""
    for entry in os.scandir(folder):
        if own(entry.name) and not entry.is_dir(follow_symlinks=False):
            os.unlink(entry.path)
    try:
        os.rmdir(folder)
    except OSError as error:
        if error.errno in (errno.ENOTEMPTY, errno.EEXIST):
            return False
        raise
    return True


def sync_folder(folder: Path) -> None:
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
