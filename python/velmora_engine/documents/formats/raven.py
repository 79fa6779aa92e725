"""A Raven Pro selection table (tab-separated) of the whole run."""

from pathlib import Path

from ..atomic import atomic_output
from ..registry import Format, FormatError, Labels, Records, register
from ..sound import encode_audio, one_line, sound_rows

RAVEN_COLUMNS = [
    "Selection",
    "View",
    "Channel",
    "Begin Time (s)",
    "End Time (s)",
    "Low Freq (Hz)",
    "High Freq (Hz)",
    "Begin File",
    "Species",
    "Confidence",
    "Segment Confidence",
]


def write_raven(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    """A Raven Pro selection table of the whole run: one selection per class of every segment, the
    recording in Begin File, times from the start of that recording; the frequency band is the
    whole band (the models give no frequencies)."""
    out.write("\t".join(RAVEN_COLUMNS) + "\n")
    number = 0
    for file, _failure, recording, segment, c in sound_rows(records):
        if segment is None:
            continue
        number += 1
        out.write(
            "\t".join(
                one_line(v)
                for v in (
                    number,
                    "Spectrogram 1",
                    1,
                    segment["start_s"],
                    segment["end_s"],
                    0.0,  # Raven writes frequencies as decimals; readers check the type
                    recording["sample_rate"] / 2,
                    file,
                    c["label"] if c else "",
                    c["confidence"] if c else "",
                    segment["confidence"],
                )
            )
            + "\n"
        )


def merge_raven(parts: list[Path], output: Path, allow_partial: bool = False) -> list[str]:
    """Selection tables of shards into one; a table names no shard, so none can be found missing."""
    rows = []
    for part in parts:
        lines = Path(part).read_text(encoding="utf-8").splitlines()
        if not lines or lines[0].split("\t") != RAVEN_COLUMNS:
            raise FormatError(f"{part} is not a selection table of this tool")
        rows += [line.split("\t") for line in lines[1:] if line]
    rows.sort(key=lambda r: (r[7], float(r[3])))
    with atomic_output(output) as out:
        out.write("\t".join(RAVEN_COLUMNS) + "\n")
        for number, row in enumerate(rows, start=1):
            out.write("\t".join([str(number), *row[1:]]) + "\n")
    return []


register(
    Format(
        "raven",
        frozenset({"audio"}),
        "a Raven Pro selection table (tab-separated) of the whole run",
        encode_audio,
        write_raven,
        merge_raven,
    )
)
