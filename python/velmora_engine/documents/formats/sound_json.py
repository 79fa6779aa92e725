"""Sound JSON: a record per recording with its segments and classes."""

from pathlib import Path
from typing import Iterator

from ..json_stream import Streamed, dumps, with_file, write_json_object
from ..names import by_number
from ..registry import Format, Labels, Records, register
from ..run_info import run_info
from ..shards import merge_json
from ..sound import encode_audio


def write_audio_json(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    def recordings() -> Iterator[str]:
        for file, failure, text, *_ in records():
            if failure is not None:
                yield dumps({"file": file, "failure": failure, "segments": None})
            else:
                yield with_file(file, text)

    info = run_info(settings)
    info["format"] = "velmora_engine sound detections 1.0"
    sounds = by_number(labels.get("sound", {}))
    write_json_object(out, [("info", info), ("sound_categories", sounds), ("recordings", Streamed(recordings()))])


register(
    Format(
        "json",
        frozenset({"audio"}),
        "sound JSON: a record per recording with its segments and classes",
        encode_audio,
        write_audio_json,
        lambda parts, out, allow_partial=False: merge_json(
            parts, out, "recordings", ("sound_categories",), allow_partial
        ),
    )
)
