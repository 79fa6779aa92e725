"""COCO dataset JSON: images, annotations with scores, categories."""

import json
from pathlib import Path

from ..atomic import write_atomically
from ..json_stream import Spool, write_json_object
from ..names import by_number
from ..registry import PICTURE_TASKS, CoreEncoder, Format, Labels, Records, register
from ..run_info import run_info
from ..shards import merged_info, read_json, same_run, shard_set


def _coco_categories(labels: Labels) -> list[dict]:
    return [
        {"id": int(k), "name": v, "supercategory": "detection"} for k, v in by_number(labels.get("coco", {})).items()
    ] + [
        {"id": int(k), "name": v, "supercategory": "classification"}
        for k, v in by_number(labels.get("coco-classification", {})).items()
    ]


def coco_pieces(records: Records):
    """(image, its annotations) of every picture with a result, ids numbered in the run's order."""
    image_id = annotation_id = 0
    for file, failure, text, *_ in records():
        if failure is not None:
            continue
        image_id += 1
        encoded = json.loads(text)
        annotations = []
        for a in encoded["annotations"]:
            annotation_id += 1
            annotations.append({"id": annotation_id, "image_id": image_id, **a, "iscrowd": 0})
        yield {"id": image_id, "file_name": file, "width": encoded["width"], "height": encoded["height"]}, annotations


def write_coco(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    images, annotations = Spool(output.parent), Spool(output.parent)
    try:
        for image, its_annotations in coco_pieces(records):
            images.add(image)
            for a in its_annotations:
                annotations.add(a)
        write_json_object(
            out,
            [
                ("info", run_info(settings)),
                ("images", images),
                ("annotations", annotations),
                ("categories", _coco_categories(labels)),
            ],
        )
    finally:
        images.close()
        annotations.close()


def merge_coco(parts: list[Path], output: Path, allow_partial: bool = False) -> list[str]:
    """Shards' COCO documents into one: images in order of file name, images and annotations
    numbered afresh, the run information as `merge_json` gives it. Returns the shards missing
    (see `shard_set`)."""
    loaded = [read_json(part, "images") for part in parts]
    missing = shard_set(parts, loaded, allow_partial)
    same_run(parts, loaded, "images", "file_name")
    pictures = sorted(
        ((n, image) for n, d in enumerate(loaded) for image in d["images"]), key=lambda pair: pair[1]["file_name"]
    )
    new_id = {(n, image["id"]): number for number, (n, image) in enumerate(pictures, start=1)}
    images = [{**image, "id": new_id[(n, image["id"])]} for n, image in pictures]
    annotations = sorted(
        ({**a, "image_id": new_id[(n, a["image_id"])]} for n, d in enumerate(loaded) for a in d.get("annotations", [])),
        key=lambda a: a["image_id"],
    )  # stable: an image's annotations keep their order
    for number, a in enumerate(annotations, start=1):
        a["id"] = number
    categories = {}
    for d in loaded:
        for c in d.get("categories", []):
            categories.setdefault(c["id"], c)
    merged = {
        "info": merged_info(loaded, missing),
        "images": images,
        "annotations": annotations,
        "categories": [categories[k] for k in sorted(categories)],
    }
    write_atomically(output, json.dumps(merged, indent=1))
    return missing


register(
    Format(
        "coco",
        PICTURE_TASKS,
        "COCO dataset JSON: images, annotations with scores, categories",
        CoreEncoder("coco"),
        write_coco,
        merge_coco,
    )
)
