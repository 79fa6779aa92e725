"""COCO dataset JSON: images, annotations with scores, categories."""

import json
from pathlib import Path
from typing import Optional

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


def coco_pieces(records: Records, videos: Optional[list] = None):
    """(image, its annotations) of every picture with a result, ids numbered in the run's order. A
    video gives an image per frame analysed, named by the video and the frame's number
    ("clip.mp4/frame000030"), with its video's id, frame number and time; each video is appended to
    `videos` when given."""
    image_id = annotation_id = video_id = 0
    for file, failure, text, *_ in records():
        if failure is not None:
            continue
        encoded = json.loads(text)
        if "frames" in encoded:
            video_id += 1
            if videos is not None:
                videos.append({"id": video_id, "file_name": file, "frame_rate": encoded.get("frame_rate")})
            pictures = [
                (f"{file}/frame{f['frame_number']:06d}", f, {"video_id": video_id, "frame_number": f["frame_number"],
                 "frame_time_s": f["frame_time_s"]})
                for f in encoded["frames"]
            ]  # fmt: skip
        else:
            pictures = [(file, encoded, {})]
        for name, picture, of_video in pictures:
            image_id += 1
            annotations = []
            for a in picture["annotations"]:
                annotation_id += 1
                annotations.append({"id": annotation_id, "image_id": image_id, **a, "iscrowd": 0})
            image = {"id": image_id, "file_name": name, "width": picture["width"], "height": picture["height"]}
            yield {**image, **of_video}, annotations


def write_coco(out, records: Records, settings: dict, labels: Labels, output: Path) -> None:
    images, annotations = Spool(output.parent), Spool(output.parent)
    videos: list = []
    try:
        for image, its_annotations in coco_pieces(records, videos):
            images.add(image)
            for a in its_annotations:
                annotations.add(a)
        members = [
            ("info", run_info(settings)),
            ("images", images),
            ("annotations", annotations),
            ("categories", _coco_categories(labels)),
        ]
        if videos:
            members.insert(1, ("videos", videos))
        write_json_object(out, members)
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
    clips = sorted(((n, v) for n, d in enumerate(loaded) for v in d.get("videos", [])), key=lambda p: p[1]["file_name"])
    video_id = {(n, v["id"]): number for number, (n, v) in enumerate(clips, start=1)}
    images = []
    for n, image in pictures:
        image = {**image, "id": new_id[(n, image["id"])]}
        if "video_id" in image:  # a video's frame
            image["video_id"] = video_id[(n, image["video_id"])]
        images.append(image)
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
        **({"videos": [{**v, "id": video_id[(n, v["id"])]} for n, v in clips]} if clips else {}),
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
