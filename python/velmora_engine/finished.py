"""A finished run's mark on its output, by which the same command run again finds the output up to
date instead of doing the run again.

The mark is an extended attribute of the document (of the package's folder for a Camtrap DP
package): it lives in no format and leaves no file beside the output, and a document that is
replaced (a new file under the name) loses it. It holds the run's settings, a digest of the input
files as the run's walk found them (their paths, sizes and modification times), the counts of the
run, and the output's size and modification time when it was marked: an output changed since is
not the run's any more. On a file system that keeps no extended attributes nothing is marked, and
the same command does the run again.
"""

import hashlib
import json
import os
import zlib
from pathlib import Path
from typing import Iterable, Iterator, Optional

ATTRIBUTE = "user.velmora_engine.run"


class InputsDigest:
    """SHA-256 over the walk's files, in the walk's order: a file added, removed, renamed, or
    rewritten (another size or modification time) changes it."""

    def __init__(self):
        self._hash = hashlib.sha256()

    def over(self, files: Iterable[tuple[str, str]]) -> Iterator[tuple[str, str]]:
        """Passes the walk's (absolute path, relative path) pairs through, taking each in."""
        for path, rel in files:
            self.add(path, rel)
            yield path, rel

    def add(self, path: str, rel: str) -> None:
        try:
            info = os.stat(path)
            state = f"{info.st_size} {info.st_mtime_ns}"
        except OSError:
            state = "unreadable"
        self._hash.update(
            path.encode("utf-8", "surrogateescape")
            + b"\0"
            + rel.encode("utf-8", "surrogateescape")
            + b"\0"
            + state.encode()
            + b"\n"
        )

    def hexdigest(self) -> str:
        return self._hash.hexdigest()


def digest_of(files: Iterable[tuple[str, str]]) -> str:
    digest = InputsDigest()
    for _ in digest.over(files):
        pass
    return digest.hexdigest()


def mark(
    output: Path, settings: dict, inputs: str, files: int, failed: int, written_from: Optional[dict] = None
) -> Optional[str]:
    """Marks `output` as the finished work of a run with `settings` over inputs of digest `inputs`;
    `written_from` is what else the output was made from (a package's metadata). Returns why it
    could not be marked, or None."""
    try:
        now = os.stat(output, follow_symlinks=False)
        value = {
            "settings": settings,
            "inputs": inputs,
            "written_from": written_from,
            "files": files,
            "failed": failed,
            "size": now.st_size,
            "mtime_ns": now.st_mtime_ns,
        }
        os.setxattr(output, ATTRIBUTE, zlib.compress(json.dumps(value, sort_keys=True).encode()), follow_symlinks=False)
    except OSError as error:
        return error.strerror or str(error)
    return None


def read(output: Path) -> Optional[dict]:
    """The mark of the run that finished `output`, or None: no mark, or an output changed since."""
    try:
        raw = os.getxattr(output, ATTRIBUTE, follow_symlinks=False)
        now = os.stat(output, follow_symlinks=False)
    except OSError:
        return None
    try:
        value = json.loads(zlib.decompress(raw))
    except (zlib.error, ValueError):
        return None
    if not isinstance(value, dict) or not isinstance(value.get("settings"), dict):
        return None
    if value.get("size") != now.st_size or value.get("mtime_ns") != now.st_mtime_ns:
        return None
    return value
