"""The COCO results list that COCO.loadRes reads, with the image ids of `--format coco`."""

from pathlib import Path

from ..json_stream import dumps
from ..registry import PICTURE_TASKS, CoreEncoder, Format, Labels, Records, register
from .coco import coco_pieces


def write_coco_results(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    """The detections as the results list that COCO.loadRes reads, with the image ids of the
    dataset document of the same run (`--format coco`)."""
    out.write("[")
    first = True
    for _, its_annotations in coco_pieces(records):
        for a in its_annotations:
            out.write("\n " if first else ",\n ")
            first = False
            out.write(
                dumps(
                    {"image_id": a["image_id"], "category_id": a["category_id"], "bbox": a["bbox"], "score": a["score"]}
                )
            )
    out.write("\n]" if not first else "]")


register(
    Format(
        "coco-results",
        PICTURE_TASKS,
        "COCO results list (COCO.loadRes) with the image ids of --format coco",
        CoreEncoder("coco"),
        write_coco_results,
        None,
    )
)
