"""A finished document of this tool rewritten in another format, without any model."""

from pathlib import Path
from typing import NamedTuple, Optional

from ..thresholds import Thresholds, combined
from .reading import read_document
from .registry import FORMATS, FormatError, Labels, write_document


class SoundShown(NamedTuple):
    """What a converted sound JSON shows: `shown` None for what the document holds, "windows", or
    "events" formed again with `gap_s` and `threshold`; `per_recording` for Raven's tables per
    recording."""

    shown: Optional[str] = None
    gap_s: float = 0.0
    threshold: Optional[float] = None  # the events' own; None: the document's
    per_recording: bool = False


AS_HELD = SoundShown()


def convert(
    source: Path,
    format_name: str,
    output: Path,
    thresholds: Optional[Thresholds] = None,
    sound: SoundShown = AS_HELD,
) -> int:
    """Rewrites a finished document of this tool (a batch JSON or a sound JSON) in another format,
    without any model, with the source's completion time; a record that this tool does not write
    stops it with a `FormatError` naming the record. With `thresholds`, a picture's detections (or
    classes) below their category's threshold are left out (counted in `thresholds`), and the run
    information records the thresholds the document then holds. A sound JSON is shown as `sound`
    says. Returns the number of records."""
    settings, records = read_document(source)
    anew = settings["task"] == "audio" and sound.shown is not None
    if settings["task"] != "audio" and sound != AS_HELD:
        raise FormatError(
            f"--events, --windows and their options, and --raven-per-recording, are for a sound JSON; {source} is "
            "not one"
        )
    if settings["task"] == "audio":
        if sound.shown == "windows":
            settings["sound_events"] = None
        elif sound.shown == "events":
            # A document of windows kept every window the run's threshold let through.
            kept = settings.get("sound_events") or {}
            threshold = kept.get("threshold") if sound.threshold is None else sound.threshold
            settings["sound_events"] = {"gap_s": sound.gap_s, "threshold": threshold}
        if sound.per_recording:
            settings["raven_per_recording"] = True
    target = FORMATS[format_name]
    if settings["task"] not in target.carries:
        raise FormatError(
            f"--format {format_name} cannot hold the results of {settings['task']}; it holds "
            f"those of {', '.join(sorted(target.carries))}"
        )
    settings["format"] = format_name
    if thresholds is not None:
        if settings["task"] == "audio":
            raise FormatError(f"--thresholds applies to pictures' detections and classes; {source} is a sound JSON")
        settings["thresholds"] = combined(settings.get("thresholds"), thresholds.by_label)
    labels: Labels = {}
    count = 0

    def encoded():
        nonlocal count
        count = 0
        for file, failure, result, deployment, event in records:
            count += 1
            if failure is not None:
                yield file, failure, None, deployment, event
                continue
            if anew:
                result.pop("events", None)  # formed again from the windows, or not written
            if format_name.startswith("coco") and result.get("image_size") is None:
                raise FormatError(
                    f"{source} holds no picture sizes, which COCO needs; run the tool with --format coco instead"
                )
            if thresholds is not None:
                for picture in [f["result"] for f in result["frames"]] if result["type"] == "video" else [result]:
                    found = "classifications" if picture["type"] == "classify" else "detections"
                    picture[found] = thresholds.kept(picture[found])
            text, met = target.encode(result, settings)
            for kind, key, name in met:
                labels.setdefault(kind, {}).setdefault(key, name)
            yield file, None, text, deployment, event

    if format_name == "megadet":
        # The batch JSON names the categories its records use before them: a first pass finds them.
        for _ in encoded():
            pass
        records = read_document(source)[1]
        if thresholds is not None:
            thresholds.left_out.clear()
    write_document(output, encoded, settings, labels)
    return count
