"""JSON written a piece at a time.

The top level is laid out as json.dumps(document, indent=1) would; the elements of a long array
(the images of a run) stand one to a line, compact, which keeps a document of millions of records
readable line by line and lets the C encoder write it. Long arrays are spooled to an unnamed
scratch file beside the document during one pass over the records, so that the members before
them (the categories met on the way) can be written first.
"""

import json
import shutil
import tempfile
from pathlib import Path
from typing import Any, Iterable

dumps = json.JSONEncoder().encode


class Spool:
    """An array member of a JSON object, filled one element at a time."""

    def __init__(self, folder: Path):
        self.file = tempfile.TemporaryFile("w+", encoding="utf-8", dir=folder)
        self.count = 0

    def add(self, element: Any) -> None:
        self.add_text(dumps(element))

    def add_text(self, text: str) -> None:
        self.file.write(("\n  " if self.count == 0 else ",\n  ") + text)
        self.count += 1

    def copy_to(self, out) -> None:
        if self.count == 0:
            out.write("[]")
            return
        out.write("[")
        self.file.seek(0)
        shutil.copyfileobj(self.file, out, 1 << 20)
        out.write("\n ]")

    def close(self) -> None:
        self.file.close()


class Streamed:
    """An array member of a JSON object written as its elements' texts come, laid out as a `Spool`:
    for the last member, which nothing written after it depends on."""

    def __init__(self, texts: Iterable[str]):
        self.texts = texts

    def write_to(self, out) -> None:
        chunk: list[str] = []
        count = 0
        for text in self.texts:
            chunk.append(("[\n  " if count == 0 else ",\n  ") + text)
            count += 1
            if len(chunk) >= 4096:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk) + ("\n ]" if count else "[]"))


def write_json_object(out, members: Iterable[tuple[str, Any]]) -> None:
    """Writes {key: value, ...} to `out`; a value may be a Spool or, the last, Streamed."""
    out.write("{")
    first = True
    for key, value in members:
        out.write("\n " if first else ",\n ")
        first = False
        out.write(json.dumps(key) + ": ")
        if isinstance(value, Spool):
            value.copy_to(out)
        elif isinstance(value, Streamed):
            value.write_to(out)
        else:
            out.write(json.dumps(value, indent=1).replace("\n", "\n "))
    out.write("\n}" if not first else "}")


def with_file(file: str, text: str) -> str:
    """An encoded record (a JSON object) with the file's name as its first member."""
    return '{"file": ' + dumps(file) + (", " + text[1:] if text != "{}" else "}")
