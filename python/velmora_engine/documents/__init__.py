"""The documents of a run, streamed from its store, in every format that can carry its results.

`FORMATS` is the one table of formats, a row per format registered by its own module in
`formats/` (see `registry`): which tasks' results it carries, how one result is encoded when its
file is finished, how the document is written from the encoded results (in one pass over the run's
records, in the run's order: no document is ever held whole), and how documents of shards merge;
for a package (the Camtrap DP package, a folder made from the batch JSON), its options, its checks
and its writer.
Every document is written to a temporary file beside its target and renamed over it once complete
(`atomic`), so a reader never sees half a document. What every format shares has a module of its
own: the names and numbers of documents (`names`), JSON written a piece at a time (`json_stream`),
the run information (`run_info`), the joining of shards (`shards`), and documents read back
(`checks`, `reading`, `convert`).
"""

from . import formats  # noqa: F401 (registers every format's row)
from .atomic import atomic_output, remove_stale_temporaries, write_atomically
from .checks import check_picture, check_recording
from .convert import SoundShown, convert
from .formats.csv_table import csv_columns
from .formats.raven import RAVEN_COLUMNS, SELECTIONS_SUFFIX
from .json_stream import Spool, Streamed, write_json_object
from .names import by_number, document_name, original_name
from .reading import CONVERT_READS, not_a_source, read_batch_json, read_document, read_pictures, read_sounds
from .registry import (
    DEFAULT_FORMAT,
    FORMATS,
    PICTURE_TASKS,
    CoreEncoder,
    Format,
    FormatError,
    Label,
    Labels,
    Option,
    Package,
    Records,
    core_encoding,
    formats_for,
    register,
    write_document,
    write_package,
)
from .run_info import CARRIED_INFO, CPU_INFERENCE, run_identity, run_info, skipped_files, version
from .shards import merge_json, missing_text

__all__ = [
    "CARRIED_INFO",
    "CPU_INFERENCE",
    "CONVERT_READS",
    "DEFAULT_FORMAT",
    "FORMATS",
    "PICTURE_TASKS",
    "RAVEN_COLUMNS",
    "SELECTIONS_SUFFIX",
    "CoreEncoder",
    "Format",
    "FormatError",
    "Label",
    "Labels",
    "Option",
    "Package",
    "Records",
    "SoundShown",
    "Spool",
    "Streamed",
    "atomic_output",
    "by_number",
    "check_picture",
    "check_recording",
    "convert",
    "core_encoding",
    "csv_columns",
    "document_name",
    "formats_for",
    "merge_json",
    "missing_text",
    "not_a_source",
    "original_name",
    "read_batch_json",
    "read_document",
    "read_pictures",
    "read_sounds",
    "register",
    "remove_stale_temporaries",
    "run_identity",
    "run_info",
    "skipped_files",
    "version",
    "write_atomically",
    "write_document",
    "write_json_object",
    "write_package",
]
