"""The table of formats: a row per format, registered by the format's own module (see `formats/`).

Each row says which tasks' results the format carries, how one result is encoded when its file is
finished, how the document is written from the encoded results (in one pass over the run's records,
in the run's order: no document is ever held whole), and how documents of shards merge. A package
(a folder of files made from another format's document, with options of its own) says the rest in
its `Package`.
"""

from pathlib import Path
from typing import Any, Callable, Iterator, NamedTuple, Optional

from .._velmora_engine_core import _encode_record
from ..tasks import TASKS, commands, of_command
from .atomic import atomic_output
from .names import document_name, precision
from .video_records import encode_video


class FormatError(Exception):
    """A document that a format cannot read."""


Label = tuple[str, str, str]  # kind of category, id, label
Labels = dict[str, dict[str, str]]  # kind of category -> {id: label}

# (file name in the document, the file's own failure or None, the result's encoded text, its
# deployment, its event)
Records = Callable[[], Iterator[tuple[str, Optional[str], Optional[str], Optional[str], Optional[str]]]]

# The tasks whose records are pictures with detections (what COCO holds).
PICTURE_TASKS = frozenset(t.name for t in TASKS.values() if t.record in ("detect", "pipeline"))


class Option(NamedTuple):
    """A command-line option of a format's own, taken by every command that offers the format; its
    value reaches the format under the name argparse gives it (`dest`)."""

    flag: str
    help: str  # what it is, after "with --format NAME: "
    keywords: dict  # argparse's, but the help (type, default, metavar, action)
    needed: Optional[str] = None  # for one the format cannot do without: what it gives, said when it is missing

    @property
    def dest(self) -> str:
        return self.flag.lstrip("-").replace("-", "_")


class Package(NamedTuple):
    """What a format whose document is a folder made from another format's document needs beyond
    its row. `options` is always the values of its own `Option`s, by `dest`."""

    source: str  # the format of the document it is made from: its records are that format's, its shards join in it
    noun: str  # what the tool's messages call it
    title: str  # what convert's help calls it
    options: tuple[Option, ...]
    # (options, output): refuses with a `FormatError` what can be refused before a run walks its inputs
    check: Callable[[dict, Path], None]
    # (options, the deployments the walk found) -> why a package cannot be made of them, or None;
    # asked before any inference (so a run of it does not infer while it walks)
    check_walked: Optional[Callable[[dict, list], Optional[str]]]
    # (options) -> what the package is made from besides the run's results (see `finished`)
    written_from: Callable[[dict], dict]
    # (source, output, options, warn, document) -> what the package holds, in words: the package of
    # the finished document `source` (None with `document`, which writes the run's document into the
    # path it is given) into the folder `output`, which it replaces whole or not at all
    write: Callable[..., str]


class Format(NamedTuple):
    name: str
    carries: frozenset  # the tasks whose results it holds
    help: str
    # (result, settings) -> (the record's text, the categories it uses)
    encode: Callable[[Any, dict], tuple[str, list[Label]]]
    # (out, records, settings, labels, output): the document from the encoded records into the open
    # file `out`, which replaces `output` once written; None for a package
    write: Optional[Callable[..., None]]
    # (parts, output, allow_partial) -> the shards missing; None: shards of it cannot be joined
    merge: Optional[Callable[..., list[str]]]
    package: Optional[Package] = None  # a folder made from another format's document


# By name, in the order --help lists them (see `formats/`).
FORMATS: dict[str, Format] = {}


def register(row: Format) -> Format:
    """Adds a format's row to the table; a format module calls it once it has defined its writer."""
    if row.name in FORMATS:
        raise ValueError(f"two formats are called {row.name!r}")
    FORMATS[row.name] = row
    return row


class CoreEncoder:
    """The record encoder of a format that the core writes (the batch JSON, COCO, CSV): one result
    (an engine result object or its plain data) as the record's text and the categories it uses. The
    library's export_results frames records of the same encoders."""

    def __init__(self, format_name: str):
        self.format_name = format_name

    def in_core(self, settings: dict) -> bool:
        """Whether the core encodes the records of a run of these settings (else this encoder does)."""
        return True

    def __call__(self, result: Any, settings: dict) -> tuple[str, list]:
        if isinstance(result, dict) and result.get("type") == "video":  # its frames' records, made one
            return encode_video(self.format_name, result, settings, precision(settings))
        return _encode_record(self.format_name, result, precision(settings), settings.get("threshold"))


def core_encoding(format_name: str, settings: dict) -> Optional[tuple]:
    """What the engine needs to encode a run's records itself, inside its batch calls: (format,
    precision, class threshold) for a format that the core writes, else None."""
    encoder = FORMATS[format_name].encode
    if isinstance(encoder, CoreEncoder) and encoder.in_core(settings):
        return encoder.format_name, precision(settings), settings.get("threshold")
    return None


# The format that each command writes unless told otherwise.
DEFAULT_FORMAT = {t.name: t.default_format for t in commands()}


def formats_for(command: str, packages: bool = False) -> list[str]:
    """The formats of documents that carry the results of some task of `command`; with
    `packages`, the packages made of them too."""
    tasks = {t.name for t in of_command(command)}
    return [name for name, f in FORMATS.items() if tasks & f.carries and (packages or f.package is None)]


def write_document(output: Path, records: Records, settings: dict, labels: Labels) -> None:
    def escaped():
        # A failure's text can name a file that is not valid UTF-8 (a file gone since the walk):
        # it is escaped by the names' rule, so that every document stays valid UTF-8.
        for file, failure, *rest in records():
            yield (file, failure if failure is None else document_name(failure), *rest)

    row = FORMATS[settings["format"]]
    if row.package is not None:
        raise ValueError(f"{row.name} is a package, written by write_package")
    with atomic_output(output) as out:
        row.write(out, escaped, settings, labels, output)


def write_package(output: Path, records: Records, settings: dict, labels: Labels, options: dict, warn) -> str:
    """The package of a run into the folder `output`: the run's document in the format the package
    is made from, written into the new folder (and kept there), then the package from it. Returns
    what the package holds, in words."""
    package = FORMATS[settings["format"]].package

    def document(path: Path) -> None:
        write_document(path, records, {**settings, "format": package.source}, labels)

    return package.write(None, output, options, warn, document)
