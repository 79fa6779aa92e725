"""The files of a run: folders walked recursively, streamed out one file at a time."""

import functools
import os
import stat
from typing import Callable, Iterable, Iterator, Optional

from . import tasks
from .tasks import task_of

# The extensions of the files the commands take from folders, by medium (see `tasks`).
PICTURES = tasks.PICTURES.extensions
RECORDINGS = tasks.RECORDINGS.extensions
VIDEOS = tasks.VIDEOS.extensions


@functools.lru_cache(maxsize=1)
def videos_readable() -> bool:
    """Whether this process can decode videos: the video extra (PyAV) imports."""
    try:
        import av  # noqa: F401
    except ImportError:
        return False
    return True


def reads_videos(command: str) -> bool:
    """Whether a command (or task) takes videos here: its row reads them and PyAV is installed."""
    return task_of(command).videos and videos_readable()


# What a file is, by its extension, to say so when a command is given one it does not read.
KINDS = {
    "a video": (
        ".mp4", ".avi", ".mov", ".mkv", ".m4v", ".wmv", ".mts", ".m2ts", ".3gp", ".webm", ".mpg", ".mpeg", ".asf",
    ),
    "a sound recording": (".wav", ".flac", ".mp3", ".ogg", ".oga", ".opus", ".aif", ".aiff", ".m4a", ".wma", ".aac"),
    "a picture": (
        ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".gif", ".bmp", ".webp", ".heic", ".heif", ".dng", ".cr2", ".nef",
        ".arw", ".orf", ".rw2", ".raw",
    ),
    "a text file": (".txt", ".csv", ".json", ".xml", ".md", ".log", ".toml", ".yaml", ".yml", ".ini"),
}  # fmt: skip


class InputError(Exception):
    """An input that names nothing usable."""


def extensions_read(command: str) -> tuple[str, ...]:
    """The extensions of the files that a command (detect, classify, audio) takes from a folder."""
    row = task_of(command)
    return row.medium.extensions + (VIDEOS if reads_videos(command) else ())


def video_hint(command: str, skipped: dict[str, int]) -> Optional[str]:
    """The hint that names the video extra, when a command that reads videos left some out for want of it."""
    if task_of(command).videos and not videos_readable() and any(e in VIDEOS for e in skipped):
        return tasks.VIDEO_EXTRA_HINT
    return None


def is_video(path: str) -> bool:
    """Whether a file of a run is a video: by its extension, or by its first bytes for a file given
    by name under another one."""
    if path.lower().endswith(VIDEOS):
        return True
    if path.lower().endswith(PICTURES):
        return False
    return _starts_as(path, tasks.VIDEOS.signatures)


def extension_of(name: str) -> str:
    """A file's extension as the walk counts it: lower-cased with its dot, "(no extension)" without one."""
    extension = os.path.splitext(name)[1].lower()
    return extension if len(extension) > 1 else "(no extension)"


def _special(mode: int) -> Optional[str]:
    """What a file that is neither a regular file nor a folder is, or None for those two."""
    if stat.S_ISFIFO(mode):
        return "FIFO"
    if stat.S_ISSOCK(mode):
        return "socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "device"
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    return "special file"


def _holds_readable(path: str, command: str) -> bool:
    """Whether a regular file starts as a file the command reads does (a JPEG or PNG picture, a WAV
    recording), whatever its name."""
    signatures = task_of(command).medium.signatures
    return _starts_as(path, signatures + (tasks.VIDEOS.signatures if reads_videos(command) else ()))


def _apple_double(path: str) -> bool:
    """Whether a file is the AppleDouble companion ("._NAME") that macOS writes beside every file it
    copies onto a card's file system: its metadata, never a picture or a recording."""
    return _starts_as(path, (((0, b"\x00\x05\x16\x07"),),))


def _starts_as(path: str, signatures) -> bool:
    try:
        with open(path, "rb") as f:
            head = f.read(12)
    except OSError:
        return False
    return any(all(head[at : at + len(magic)] == magic for at, magic in signature) for signature in signatures)


def refusal(given: str, command: str) -> Optional[str]:
    """Why an input given on the command line cannot be part of a run of `command`, or None: it
    does not exist, it is a FIFO, a socket or a device (which the walk never opens: reading a FIFO
    blocks), or it is a file of a kind the command does not read."""
    try:
        mode = os.stat(given).st_mode
    except OSError:
        return f"input not found: {given}"
    special = _special(mode)
    if special is not None:
        return f"{given} is a {special}, not a file or folder that {command} can read"
    if stat.S_ISDIR(mode):
        return None
    extensions = extensions_read(command)
    if given.lower().endswith(extensions) or _holds_readable(given, command):
        return None
    extension = extension_of(given)
    reads = f"it reads {', '.join(extensions)}"
    if extension == "(no extension)":
        return f"{given} has no extension and is not a file that {command} reads; {reads}"
    kind = next((k for k, known in KINDS.items() if extension in known), None)
    if kind == "a video" and task_of(command).videos and extension in VIDEOS:
        return f"{given} is a video ({extension}); {tasks.VIDEO_EXTRA_HINT}"
    if kind is None:
        return f"{given} is a {extension} file, which {command} does not read; {reads}"
    return f"{given} is {kind} ({extension}), which {command} does not read; {reads}"


class Tally:
    """What a walk met: how many files it took, and those it left out, by extension (lower-cased:
    ".mp4", "(no extension)"), or by kind for what is not a regular file ("(FIFO)", "(socket)",
    "(device)", "(broken link)") or not the user's ("(macOS metadata)": AppleDouble "._" files). A
    file met twice through inputs that hold one another is counted once."""

    def __init__(self) -> None:
        self.taken = 0
        self.videos = 0  # of the files taken
        self.skipped: dict[str, int] = {}
        self.seen: Optional[set[str]] = None  # the paths counted, kept only when inputs overlap

    def skip(self, path: str, key: str) -> None:
        if self.seen is not None:
            if path in self.seen:
                return
            self.seen.add(path)
        self.skipped[key] = self.skipped.get(key, 0) + 1

    def info(self) -> dict:
        """The tally as a run keeps it: {"walked": files taken, "skipped": counts by extension}."""
        info = {"walked": self.taken, "skipped": by_count(self.skipped)}
        if self.videos:
            info["videos"] = self.videos
        return info


def by_count(skipped: dict[str, int]) -> dict[str, int]:
    """Counts by extension, the most frequent first, ties by extension."""
    return dict(sorted(skipped.items(), key=lambda item: (-item[1], item[0])))


def skipped_summary(skipped: dict[str, int]) -> Optional[str]:
    """One line on the files left out, or None when there were none."""
    total = sum(skipped.values())
    if not total:
        return None
    counts = ", ".join(f"{extension} {count}" for extension, count in by_count(skipped).items())
    return f"skipped {total} {'file' if total == 1 else 'files'} that this command does not read: {counts}"


def _overlapping(folders: list[str]) -> bool:
    """Whether any of the folders (absolute) is another one or lies below one."""
    given: set[str] = set()
    for folder in folders:
        if folder in given:
            return True
        given.add(folder)
    for folder in given:
        below, parent = folder, os.path.dirname(folder)
        while parent != below:
            if parent in given:
                return True
            below, parent = parent, os.path.dirname(parent)
    return False


def common_folder(inputs: Iterable[str]) -> str:
    """The folder that holds every input: names in documents are relative to it, so that they are
    unique across inputs and a review tool opened there finds every file."""
    return os.path.commonpath(
        [os.path.abspath(i) if os.path.isdir(i) else os.path.dirname(os.path.abspath(i)) for i in inputs]
    )


def walk(
    inputs: list[str],
    extensions: tuple[str, ...],
    skip_folders: Iterable[str],
    skip_files: Iterable[str],
    warn: Callable[[str], None],
    tally: Optional[Tally] = None,
) -> Iterator[tuple[str, str]]:
    """Yields (absolute path, path relative to the inputs' common folder with forward slashes) for
    every file with one of `extensions` (any case) below `inputs`, input by input, each folder's
    files in order of their relative path's bytes (the order of the run store, which can then take
    the list as it comes). The run's own output folders (`skip_folders`) are not entered and its
    own files (`skip_files`) are left out, both compared by real path. Symbolic-link loops and
    unreadable folders are reported, not fatal. A file given by name is taken whatever its
    extension (`refusal` says which a command can be given). `tally` counts the files taken and,
    by extension, those of the folders left out (but for the run's own files); an entry that is
    neither a regular file nor a folder (a FIFO, a socket, a device, a broken link) is never
    opened: it is counted by its kind and reported."""
    skip = {os.path.realpath(s) for s in (*skip_folders, *skip_files)}
    skip_names = {os.path.basename(s) for s in skip_files}  # a cheap test before a real path
    common = common_folder(inputs)
    extensions_videos = any(e in VIDEOS for e in extensions)  # the walk takes videos
    if tally is None:
        tally = Tally()
    if tally.seen is None and _overlapping([os.path.abspath(i) for i in inputs if os.path.isdir(i)]):
        tally.seen = set()
    for given in inputs:
        if os.path.isfile(given):
            path = os.path.abspath(given)
            if os.path.realpath(path) not in skip:
                tally.taken += 1
                tally.videos += bool(extensions_videos) and is_video(path)
                yield path, os.path.relpath(path, common).replace(os.sep, "/")
            continue
        if not os.path.isdir(given):
            raise InputError(refusal(given, "this command") or f"input not found: {given}")
        root = os.path.abspath(given)
        below = os.path.relpath(root, common).replace(os.sep, "/")
        seen: set[str] = set()
        listing = functools.partial(
            _listing, skip=skip, seen=seen, skip_names=skip_names, extensions=extensions, warn=warn, tally=tally
        )
        stack = [("" if below == "." else below + "/", iter(listing(root)))]
        while stack:
            prefix, entries = stack[-1]
            for _, name, path, is_folder in entries:
                if is_folder:
                    stack.append((prefix + name + "/", iter(listing(path))))
                    break
                tally.taken += 1
                tally.videos += bool(extensions_videos) and name.lower().endswith(VIDEOS)
                yield path, prefix + name
            else:
                stack.pop()


def _listing(
    folder: str,
    skip: set[str],
    seen: set[str],
    skip_names: set[str],
    extensions: tuple[str, ...],
    warn: Callable[[str], None],
    tally: Tally,
) -> list:
    """The folder's sub-folders and wanted files, sorted so that walking them depth first
    gives relative paths in byte order: a folder sorts as its name with "/" after it. The other
    entries go to `tally` (see `walk`)."""
    real = os.path.realpath(folder)
    if real in skip:
        return []
    if real in seen:
        warn(f"skipping {folder}: symbolic link loop")
        return []
    seen.add(real)
    try:
        with os.scandir(folder) as entries:
            found = list(entries)
    except OSError as error:
        warn(f"skipping unreadable folder {folder}: {error.strerror}")
        return []
    keyed = []
    for entry in found:
        try:
            if entry.is_dir():
                keyed.append((_key(entry.name) + b"/", entry.name, entry.path, True))
            elif entry.is_file():
                if entry.name in skip_names and os.path.realpath(entry.path) in skip:
                    continue
                if entry.name.startswith("._") and _apple_double(entry.path):
                    tally.skip(entry.path, "(macOS metadata)")
                elif entry.name.lower().endswith(extensions):
                    keyed.append((_key(entry.name), entry.name, entry.path, False))
                else:
                    tally.skip(entry.path, extension_of(entry.name))
            else:
                kind = _special_entry(entry)
                tally.skip(entry.path, f"({kind})")
                warn(f"skipping {entry.path}: a {kind}, not a regular file")
        except OSError as error:
            warn(f"skipping {entry.path}: {error.strerror}")
    keyed.sort()
    return keyed


def _special_entry(entry: os.DirEntry) -> str:
    """What an entry that is neither a regular file nor a folder is, asked without opening it."""
    try:
        return _special(entry.stat().st_mode) or "special file"
    except OSError:
        if entry.is_symlink():  # its target is gone, or a loop of links
            return "broken link"
        raise


def _key(name: str) -> bytes:
    return name.encode("utf-8", "surrogateescape")


def parse_shard(spec: str) -> tuple[int, int]:
    """K/N as (K, N) with 1 <= K <= N."""
    try:
        k, n = (int(x) for x in spec.split("/"))
    except ValueError:
        raise InputError(f"--shard must be K/N, got {spec!r}") from None
    if not 1 <= k <= n:
        raise InputError(f"--shard K/N needs 1 <= K <= N, got {spec!r}")
    return k, n


def drawing_name(rel: str, task: str) -> str:
    """Where the drawing of a file goes below --output-dir: its folders kept, "{stem}_viz.{ext}" for
    a picture (jpg for JPEG pictures, png for the rest), "{stem}" as the prefix of a recording's
    "{stem}_{layer}.png" files."""
    folder, _, name = rel.rpartition("/")
    stem, dot, extension = name.rpartition(".")
    if not dot:
        stem = name
    if task_of(task).drawing == "picture":
        stem += "_viz." + ("jpg" if extension.lower() in ("jpg", "jpeg") else "png")
    return f"{folder}/{stem}" if folder else stem


def distinct_drawing_name(taken: str, number: int, task: str) -> str:
    """The `number`-th alternative (2, 3, ...) to a drawing name already taken by another file."""
    if task_of(task).drawing != "picture":
        return f"{taken}_{number}"
    stem, _, extension = taken.rpartition("_viz.")
    return f"{stem}_{number}_viz.{extension}"


def deployment_of(rel: str, depth: Optional[int] = None) -> str:
    """The deployment of a file: its folder relative to the inputs' common folder ("." for the
    common folder itself), or the first `depth` levels of it."""
    folder = rel.rpartition("/")[0]
    if depth is not None:
        folder = "/".join(folder.split("/")[:depth]) if folder else ""
    return folder or "."
