"""Audacity label tracks, one .txt per recording in a folder named after the output."""

import contextlib
from pathlib import Path

from ..atomic import remove_temporaries_in, write_atomically
from ..registry import Format, FormatError, Labels, Records, register
from ..sound import encode_audio, one_line, sound_rows


def write_audacity(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    """Audacity label tracks: one `.txt` per recording in a folder named after the output (its
    folders kept), each line `start<TAB>end<TAB>label`, a line per event of the recording (per class
    of every window for a run of windows); the output itself lists the tracks written."""
    folder = output.with_suffix("") if output.suffix else output.with_name(output.name + ".labels")
    if folder.is_dir():  # tracks of an earlier writer on this output that was stopped while writing
        remove_temporaries_in(folder, recursive=True)
    earlier = listed_tracks(output, folder)
    current, lines = None, []
    written = set()

    def flush():
        if current is not None:
            target = track_file(folder, current)
            target.parent.mkdir(parents=True, exist_ok=True)
            write_atomically(target, "".join(lines))
            written.add(target)
            out.write(str(target.relative_to(folder)) + "\n")

    for file, failure, _recording, sound in sound_rows(records, settings):
        if failure is not None:
            continue  # a recording that could not be read has no track
        if file != current:
            flush()
            current, lines = file, []
        if sound is not None:
            label = sound.label if sound.label is not None else ""
            lines.append(f"{sound.start_s}\t{sound.end_s}\t{one_line(label)}\n")
    flush()
    remove_stale_tracks(earlier - written)


def listed_tracks(output: Path, folder: Path) -> set[Path]:
    """The tracks an earlier run wrote for this output, as its list names them (none without one)."""
    try:
        names = output.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return set()
    tracks = set()
    for name in names:
        parts = [part for part in name.split("/") if part not in ("", ".")]
        if parts and ".." not in parts and "\0" not in name:  # a list of ours names files below the folder
            tracks.add(folder.joinpath(*parts))
    return tracks


def remove_stale_tracks(tracks) -> None:
    """Removes tracks of an earlier run on the same output that this run did not write again: its
    recordings have gone, and their tracks would pass for this run's."""
    for track in tracks:
        with contextlib.suppress(FileNotFoundError, IsADirectoryError, NotADirectoryError):
            track.unlink()


def track_file(folder: Path, name: str, suffix: str = ".txt") -> Path:
    """Where the file of the recording `name` goes: below `folder`, its folders kept (an absolute
    name's too), its name + `suffix`. A name that leads anywhere else is refused."""
    parts = [part for part in name.split("/") if part not in ("", ".")]
    if not parts or ".." in parts or "\0" in name:
        raise FormatError(
            f"the recording name {name!r} does not name a file below the tracks' folder {folder}; "
            "no track is written outside it"
        )
    return folder.joinpath(*parts[:-1], parts[-1] + suffix)


register(
    Format(
        "audacity",
        frozenset({"audio"}),
        "Audacity label tracks, one .txt per recording in a folder named after the output",
        encode_audio,
        write_audacity,
        None,
    )
)
