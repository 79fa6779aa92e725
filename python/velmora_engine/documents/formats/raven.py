"""A Raven Pro selection table (tab-separated) of the whole run, and with --raven-per-recording one
table per recording beside it."""

import os
from pathlib import Path

from ..atomic import atomic_output, remove_temporaries_in, write_atomically
from ..names import document_name
from ..registry import Format, FormatError, Labels, Records, register
from ..sound import encode_audio, events_of, one_line, sound_rows
from .audacity import remove_stale_tracks, track_file

# Before the class: where each selection is (its recording by name, path and the time in it).
PLACE_COLUMNS = [
    "Selection",
    "View",
    "Channel",
    "Begin Time (s)",
    "End Time (s)",
    "Low Freq (Hz)",
    "High Freq (Hz)",
    "Begin File",
    "File Offset (s)",
    "Begin Path",
]
WINDOW_COLUMNS = PLACE_COLUMNS + ["Species", "Confidence", "Segment Confidence"]
EVENT_COLUMNS = PLACE_COLUMNS + ["Species", "Confidence", "Mean Confidence", "Windows"]
# The table of the runs made before the place columns; its shards still join.
EARLIER_COLUMNS = [c for c in WINDOW_COLUMNS if c not in ("File Offset (s)", "Begin Path")]
RAVEN_COLUMNS = WINDOW_COLUMNS
SELECTIONS_SUFFIX = ".selections.txt"  # what Raven names (and opens) its selection tables by


def raven_columns(settings: dict) -> list[str]:
    return EVENT_COLUMNS if events_of(settings) is not None else WINDOW_COLUMNS


def recordings_folder(output: Path) -> Path:
    """The folder of the per-recording tables: the output's name without `.selections.txt` (or its
    extension)."""
    name = output.name
    if name.endswith(SELECTIONS_SUFFIX) and len(name) > len(SELECTIONS_SUFFIX):
        return output.with_name(name[: -len(SELECTIONS_SUFFIX)])
    return output.with_suffix("") if output.suffix else output.with_name(name + ".tables")


def write_raven(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    """One selection per event of every recording (per class of every window for a run of windows):
    the recording in Begin File (its name in the run) and Begin Path (where it is), Begin Time (s) and
    File Offset (s) both the time from the start of that recording, so a reader takes each
    recording's selections by its Begin File; the frequency band is the whole band (the models give
    no frequencies). With `raven_per_recording`, also one table per recording with its own
    selections (numbered from 1), below `recordings_folder(output)`."""
    columns = raven_columns(settings)
    events = columns is EVENT_COLUMNS
    folder = recordings_folder(output) if settings.get("raven_per_recording") else None
    if folder is not None and folder.is_dir():  # tables of an earlier writer stopped while writing
        remove_temporaries_in(folder, recursive=True)
    base = _inputs_folder(settings)
    header = "\t".join(columns) + "\n"
    out.write(header)
    number = 0
    current, lines = None, []
    written = set()

    def flush():
        if folder is not None and current is not None:
            target = track_file(folder, current, SELECTIONS_SUFFIX)
            target.parent.mkdir(parents=True, exist_ok=True)
            write_atomically(target, header + "".join(f"{i}\t{line}" for i, line in enumerate(lines, start=1)))
            written.add(target)

    for file, failure, recording, sound in sound_rows(records, settings):
        if failure is not None:
            continue  # a recording that could not be read has no selections
        if file != current:
            flush()
            current, lines = file, []
        if sound is None:
            continue
        number += 1
        fields = [
            "Spectrogram 1",
            1,
            sound.start_s,
            sound.end_s,
            0.0,  # Raven writes frequencies as decimals; readers check the type
            recording["sample_rate"] / 2,
            file,
            sound.start_s,
            _begin_path(base, file),
            sound.label if sound.label is not None else "",
            sound.confidence if sound.confidence is not None else "",
        ]
        fields += [sound.mean_confidence, sound.windows] if events else [sound.segment_confidence]
        line = "\t".join(one_line(v) for v in fields) + "\n"
        out.write(f"{number}\t{line}")
        lines.append(line)
    flush()
    if folder is not None and folder.is_dir():
        remove_stale_tracks(earlier_tables(folder, written))


def earlier_tables(folder: Path, written: set[Path]) -> set[Path]:
    """The per-recording tables in `folder` that this tool wrote and this run did not (those it wrote
    are not opened again): named as Raven's, their first line one of this tool's headers (a table of
    a person's own has Raven's columns alone)."""
    headers = {"\t".join(columns) + "\n" for columns in (EVENT_COLUMNS, WINDOW_COLUMNS)}
    tables = set()
    for path in folder.rglob("*" + SELECTIONS_SUFFIX):
        if path in written:
            continue
        try:
            with open(path, encoding="utf-8") as table:
                if path.is_file() and table.readline() in headers:
                    tables.add(path)
        except (OSError, UnicodeDecodeError):
            continue
    return tables


def _inputs_folder(settings: dict):
    """The folder the run's names are relative to, as the documents write it (None: not known)."""
    if settings.get("inputs"):
        from ...inputs import common_folder

        return document_name(common_folder(settings["inputs"]))
    return settings.get("inputs_folder")


def _begin_path(base, file: str) -> str:
    return file if base is None or os.path.isabs(file) else os.path.join(base, file)


def merge_raven(parts: list[Path], output: Path, allow_partial: bool = False) -> list[str]:
    """Selection tables of shards into one; a table names no shard, so none can be found missing."""
    rows, columns = [], None
    for part in parts:
        lines = Path(part).read_text(encoding="utf-8").splitlines()
        header = lines[0].split("\t") if lines else None
        if header not in (WINDOW_COLUMNS, EVENT_COLUMNS, EARLIER_COLUMNS):
            raise FormatError(f"{part} is not a selection table of this tool")
        if columns is not None and header != columns:
            raise FormatError(f"{part} has other columns than {parts[0]}")
        columns = header
        rows += [line.split("\t") for line in lines[1:] if line]
    begin_file, begin_time = columns.index("Begin File"), columns.index("Begin Time (s)")
    rows.sort(key=lambda r: (r[begin_file], float(r[begin_time])))
    with atomic_output(output) as out:
        out.write("\t".join(columns) + "\n")
        for number, row in enumerate(rows, start=1):
            out.write("\t".join([str(number), *row[1:]]) + "\n")
    return []


register(
    Format(
        "raven",
        frozenset({"audio"}),
        "a Raven Pro selection table (tab-separated) of the whole run; name it *.selections.txt",
        encode_audio,
        write_raven,
        merge_raven,
    )
)
