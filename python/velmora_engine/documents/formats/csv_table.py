"""CSV: a table with a row per detection (with its species and their confidence under --classifier),
per class of a classified picture, or per class of a sound segment; one row for a file with none, and
one for a file that failed. A picture's rows end with its capture time, deployment, event, width and
height."""

import csv
import json
from pathlib import Path

from ..._velmora_engine_core import _csv_field, _csv_header, _csv_rows
from ...events import Events, sort_key
from ..atomic import atomic_output
from ..registry import CoreEncoder, Format, FormatError, Labels, Records, register
from ..sound import encode_audio, events_of, sound_rows
from ..video_records import CSV_FRAME_COLUMNS, csv_with_frame_fields


def csv_columns(task: str) -> list[str]:
    return _csv_header(task).rstrip("\n").split(",")


# A sound event's row: the window table's columns, its confidence the highest of its windows', then
# the mean of its windows' confidences and their number.
SOUND_EVENT_COLUMNS = ["file", "status", "start_s", "end_s", "category", "label", "confidence"] + [
    "mean_confidence",
    "windows",
    "failure",
]


class CsvEncoder(CoreEncoder):
    """The core's rows, but for a run that forms sound events: its records are the sound JSON's,
    whose events `write_csv` writes as rows."""

    def in_core(self, settings: dict) -> bool:
        return events_of(settings) is None

    def __call__(self, result, settings: dict):
        if not self.in_core(settings):
            return encode_audio(result, settings)
        return super().__call__(result, settings)


def write_sound_events(out, records: Records, settings: dict) -> None:
    """A row per sound event of each recording; one with status `empty` for a recording with none,
    `failed` with its failure."""
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(SOUND_EVENT_COLUMNS)
    for file, failure, _recording, sound in sound_rows(records, settings):
        if failure is not None:
            writer.writerow([file, "failed", "", "", "", "", "", "", "", failure])
        elif sound is None:
            writer.writerow([file, "empty", "", "", "", "", "", "", "", ""])
        else:
            writer.writerow(
                [
                    file,
                    "ok",
                    sound.start_s,
                    sound.end_s,
                    sound.category,
                    sound.label if sound.label is not None else "",
                    sound.confidence,
                    sound.mean_confidence,
                    sound.windows,
                    "",
                ]
            )


def write_csv(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    """The rows of each record as the core encoded them, after the file's field; a picture's
    deployment and event, known once the run is done, between its capture time and its size."""
    if events_of(settings) is not None:
        write_sound_events(out, records, settings)
        return
    header = _csv_header(settings["task"])
    videos = bool(settings.get("videos"))  # the run's inputs hold videos: each row ends with its frame
    if videos:
        header = header.rstrip("\n") + "".join("," + c for c in CSV_FRAME_COLUMNS) + "\n"
    out.write(header)
    columns = header.rstrip("\n").split(",")
    pictures = "event" in columns
    for file, failure, text, deployment, event in records():
        if failure is not None:
            known = {"file": file, "status": "failed", "failure": failure, "deployment": deployment}
            out.write(",".join(_csv_field(known.get(c) or "") for c in columns) + "\n")
            continue
        placed = f"{_csv_field(deployment or '')},{_csv_field(event or '')}" if pictures else None
        if text.startswith("{"):  # a video's rows, a frame at a time
            for number, time_s, rows in json.loads(text)["video_rows"]:
                fields = "," if number is None else f"{number},{time_s}"
                out.write(csv_with_frame_fields(_csv_rows(file, rows, placed), fields))
        elif videos:
            out.write(csv_with_frame_fields(_csv_rows(file, text, placed), ","))
        else:
            out.write(_csv_rows(file, text, placed))


def merge_csv(parts: list[Path], output: Path, allow_partial: bool = False, event_gap_s: float = 60.0) -> list[str]:
    """Tables of shards into one: the rows in order of file name, and a picture table's events
    formed again over the whole (a shard saw only its share of each deployment), `event_gap_s`
    apart. A table names no shard, so none can be found missing."""
    header, rows = None, []
    for part in parts:
        with open(part, encoding="utf-8", newline="") as f:
            reader = csv.reader(f)
            try:
                this_header = next(reader)
                if header is not None and this_header != header:
                    raise FormatError(f"{part} has other columns than {parts[0]}")
                header = this_header
                rows += list(reader)
            except (StopIteration, csv.Error, UnicodeError) as error:
                raise FormatError(f"cannot read {part} as a table of this tool: {error}") from None
    rows.sort(key=lambda r: r[0])  # stable: a file's rows keep their order
    if header is not None and {"event", "deployment", "datetime", "status"} <= set(header):
        _form_csv_events(header, rows, event_gap_s)
    with atomic_output(output) as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    return []


def _form_csv_events(header: list[str], rows: list[list[str]], gap_s: float) -> None:
    """The event of every row of a picture with a result, as the run forms them (see `Events`):
    the pictures (each file's first row) by deployment and capture time, untimed last in file order."""
    file, status, deployment, captured, event = (
        header.index(c) for c in ("file", "status", "deployment", "datetime", "event")
    )
    if any(len(r) != len(header) for r in rows):
        raise FormatError("a row of the tables has other fields than their header")
    pictures: dict[str, list[list[str]]] = {}
    for row in rows:
        if row[status] != "failed":
            pictures.setdefault(row[file], []).append(row)
    events = Events(gap_s)
    for its_rows in sorted(pictures.values(), key=lambda r: sort_key(r[0][deployment], r[0][captured] or None)):
        number = events.event_of(its_rows[0][deployment], its_rows[0][captured] or None)
        for row in its_rows:
            row[event] = number


register(
    Format(
        "csv",
        frozenset({"detect", "pipeline", "classify", "audio"}),
        "a table: a row per detection, class or sound, and one per empty or failed file",
        CsvEncoder("csv"),
        write_csv,
        merge_csv,
    )
)
