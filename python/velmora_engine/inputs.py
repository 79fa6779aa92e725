"""The files of a run: folders walked recursively, streamed out one file at a time."""

import os
from typing import Callable, Iterable, Iterator, Optional

PICTURES = (".jpg", ".jpeg", ".png")
RECORDINGS = (".wav",)


class InputError(Exception):
    """An input that names nothing usable."""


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
) -> Iterator[tuple[str, str]]:
    """Yields (absolute path, path relative to the inputs' common folder with forward slashes) for
    every file with one of `extensions` (any case) below `inputs`, input by input, each folder's
    files in order of their relative path's bytes (the order of the run store, which can then take
    the list as it comes). The run's own output folders (`skip_folders`) are not entered and its
    own files (`skip_files`) are left out, both compared by real path. Symbolic-link loops and
    unreadable folders are reported, not fatal."""
    skip = {os.path.realpath(s) for s in (*skip_folders, *skip_files)}
    skip_names = {os.path.basename(s) for s in skip_files}  # a cheap test before a real path
    common = common_folder(inputs)
    for given in inputs:
        if os.path.isfile(given):
            path = os.path.abspath(given)
            if os.path.realpath(path) not in skip:
                yield path, os.path.relpath(path, common).replace(os.sep, "/")
            continue
        if not os.path.isdir(given):
            raise InputError(f"input not found: {given}")
        root = os.path.abspath(given)
        below = os.path.relpath(root, common).replace(os.sep, "/")
        seen: set[str] = set()
        stack = [("" if below == "." else below + "/", iter(_listing(root, skip, seen, skip_names, extensions, warn)))]
        while stack:
            prefix, entries = stack[-1]
            for _, name, path, is_folder in entries:
                if is_folder:
                    stack.append((prefix + name + "/", iter(_listing(path, skip, seen, skip_names, extensions, warn))))
                    break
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
) -> list:
    """The folder's sub-folders and wanted files, sorted so that walking them depth first
    gives relative paths in byte order: a folder sorts as its name with "/" after it."""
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
            elif entry.is_file() and entry.name.lower().endswith(extensions):
                if entry.name in skip_names and os.path.realpath(entry.path) in skip:
                    continue
                keyed.append((_key(entry.name), entry.name, entry.path, False))
        except OSError as error:
            warn(f"skipping {entry.path}: {error.strerror}")
    keyed.sort()
    return keyed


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
    if task != "audio":
        stem += "_viz." + ("jpg" if extension.lower() in ("jpg", "jpeg") else "png")
    return f"{folder}/{stem}" if folder else stem


def distinct_drawing_name(taken: str, number: int, task: str) -> str:
    """The `number`-th alternative (2, 3, ...) to a drawing name already taken by another file."""
    if task == "audio":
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
