"""Camera-trap batch JSON ("megadet"): a record per picture. Pictures: detections with their
categories, and with --classifier each detection's species; classify: image-level classifications
(top-k over the threshold) with no detections."""

from pathlib import Path
from typing import Any, Iterator

from ..json_stream import Streamed, dumps, write_json_object
from ..names import by_number
from ..registry import CoreEncoder, Format, Labels, Records, register
from ..run_info import run_info
from ..shards import merge_json


def write_megadet(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    def images() -> Iterator[str]:
        deployments: dict[str, str] = {}  # each deployment's JSON text
        for file, failure, text, deployment, event in records():
            if failure is not None:
                yield dumps({"file": file, "deployment": deployment, "failure": failure, "detections": None})
            else:
                written = deployments.get(deployment)
                if written is None:
                    written = deployments[deployment] = dumps(deployment)
                yield (
                    '{"file": '
                    + dumps(file)
                    + ', "deployment": '
                    + written
                    + ', "event": '
                    + dumps(event)
                    + ", "
                    + text[1:]
                )

    members: list[tuple[str, Any]] = [
        ("info", run_info(settings)),
        ("detection_categories", by_number(labels.get("detection", {}))),
    ]
    if settings["task"] in ("pipeline", "classify"):
        members.append(("classification_categories", by_number(labels.get("classification", {}))))
    members.append(("images", Streamed(images())))
    write_json_object(out, members)


register(
    Format(
        "megadet",
        frozenset({"detect", "pipeline", "classify"}),
        "camera-trap batch JSON: a record per picture with its detections (or classifications)",
        CoreEncoder("megadet"),
        write_megadet,
        lambda parts, out, allow_partial=False: merge_json(
            parts, out, "images", ("detection_categories", "classification_categories"), allow_partial
        ),
    )
)
