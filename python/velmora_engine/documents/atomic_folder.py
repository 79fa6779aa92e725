"""Writing folders whole or not at all.

A folder of a command's own files (a Camtrap DP package, a page with its thumbnails) is written
into a new folder beside its place and takes that place in one step when it is complete; the
earlier one is kept until then and removed after. Such a folder may hold nothing but its own
files, since it is replaced whole: what else stood in it would go with the earlier one.
"""

import contextlib
import ctypes
import errno
import os
import re
import stat
from pathlib import Path
from typing import Callable, Optional


class Owned:
    """What a folder of one kind holds: its own files by name (and their temporaries while they are
    written), and its own subfolders, each of files of its own only (thumbnails, say)."""

    def __init__(self, what: str, files: tuple[str, ...], folders: tuple[str, ...] = ()):
        self.what = what  # "package", "report": how messages name such a folder
        self.files = files
        self.folders = folders
        self._temporary = re.compile(r"^\.(?:" + "|".join(re.escape(name) for name in files) + r")\.tmp-\d+$")

    def owns(self, entry: os.DirEntry) -> bool:
        if entry.name in self.folders:
            return entry.is_dir(follow_symlinks=False)
        return (entry.name in self.files or bool(self._temporary.match(entry.name))) and not entry.is_dir(
            follow_symlinks=False
        )

    def foreign(self, folder: Path) -> list[str]:
        """The names in `folder` that are not its own, sorted."""
        return sorted(entry.name for entry in os.scandir(folder) if not self.owns(entry))


@contextlib.contextmanager
def replaced_folder(
    output: Path,
    owned: Owned,
    warn: Callable[[str], None] = lambda message: None,
    finish: Optional[Callable[[Path], None]] = None,
):
    """A new folder beside `output` to be written into; when the block ends without an error (and
    `finish(folder)`, if given, has added what it adds) it takes the place of `output` in one step,
    else it is removed and `output` is as it was. Folders left by runs that were killed on this
    output are cleared first. The caller checks that `output` holds only `owned`'s files."""
    clear_leftovers(output, owned, warn)
    staging = output.with_name(f".{output.name}.tmp-{os.getpid()}")
    if staging.is_dir():  # this process's own, from a folder it failed to write
        remove_owned(staging, owned)
    os.mkdir(staging)
    try:
        if output.is_dir():
            os.chmod(staging, stat.S_IMODE(os.stat(output).st_mode))
        yield staging
        if finish is not None:
            finish(staging)
        sync_folder(staging)
        for name in owned.folders:
            if (staging / name).is_dir():
                sync_folder(staging / name)
        _swap_in(staging, output)
    except BaseException:
        with contextlib.suppress(OSError):
            remove_owned(staging, owned)
        raise
    sync_folder(output.parent)
    if staging.is_dir() and not remove_owned(staging, owned):  # now the earlier folder, if there was one
        warn(f"warning: kept the earlier {owned.what}'s folder {staging}: it holds more than a {owned.what}")


def _swap_in(staging: Path, output: Path) -> None:
    """`staging` becomes `output`; an earlier `output` ends up at `staging`'s name."""
    if not output.exists():
        os.rename(staging, output)
        return
    if _exchange(staging, output):
        return
    # Without an exchanging rename the folder is missing for a moment; a run killed then leaves the
    # earlier folder under its old name, and the next run puts it back (clear_leftovers).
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


def clear_leftovers(output: Path, owned: Owned, warn: Callable[[str], None] = lambda message: None) -> None:
    """Folders that runs on this output left beside it when they were killed: a new folder not
    swapped in yet, or the earlier one not yet removed, are removed; an earlier folder set aside
    (see _swap_in) is put back when its place is empty. A folder of a run still alive is left."""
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
        elif not remove_owned(Path(entry.path), owned):
            warn(f"warning: kept {entry.path}, left by a stopped run: it holds more than a {owned.what}")


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return False  # an earlier folder of this process is no longer being written
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_owned(folder: Path, owned: Owned) -> bool:
    """Removes a folder of this kind: its own files and subfolders, then the folder; False (and the
    folder kept) when it holds anything else."""
    for entry in os.scandir(folder):
        if not owned.owns(entry):
            continue
        if entry.is_dir(follow_symlinks=False):
            for inner in os.scandir(entry.path):
                if not inner.is_dir(follow_symlinks=False):
                    os.unlink(inner.path)
            with contextlib.suppress(OSError):
                os.rmdir(entry.path)
        else:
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
