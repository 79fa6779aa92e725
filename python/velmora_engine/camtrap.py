"""A season's batch JSON as a Camtrap DP 1.0.2 data package: datapackage.json, deployments.csv,
media.csv and observations.csv.

What the pictures tell comes from the batch JSON (capture times, deployments, events, detections
and their species); what they cannot tell — the project, its contributors, where each deployment
stood, the UTC offset of cameras that do not write one, the scientific names of labels that are
common names — comes from a metadata file the user writes (TOML; its layout in the README).
Missing metadata is one error listing every missing item, before anything is written. Nothing is
invented: a picture without a capture time cannot be a media row (its timestamp is required) and is
left out with a warning.
"""

import csv
import datetime
import json
import os
import re
import tomllib
from pathlib import Path
from typing import Any, Callable, Optional

from .categories import category_kind
from .documents import FormatError, atomic_output, read_pictures

VERSION = "1.0.2"
BASE = f"https://raw.githubusercontent.com/tdwg/camtrap-dp/{VERSION}/"
PROFILE = BASE + "camtrap-dp-profile.json"
SAMPLING_DESIGNS = ("simpleRandom", "systematicRandom", "clusteredRandom", "experimental", "targeted", "opportunistic")
CAPTURE_METHODS = ("activityDetection", "timeLapse")
ROLES = ("contact", "principalInvestigator", "rightsHolder", "publisher", "contributor")
OFFSET = re.compile(r"^[+-]\d\d:\d\d$")
DEPLOYMENT_COLUMNS = [
    "deploymentID",
    "locationID",
    "locationName",
    "latitude",
    "longitude",
    "coordinateUncertainty",
    "deploymentStart",
    "deploymentEnd",
    "setupBy",
    "cameraID",
    "cameraModel",
    "cameraDelay",
    "cameraHeight",
    "cameraDepth",
    "cameraTilt",
    "cameraHeading",
    "detectionDistance",
    "timestampIssues",
    "baitUse",
    "featureType",
    "habitat",
    "deploymentGroups",
    "deploymentTags",
    "deploymentComments",
]
MEDIA_COLUMNS = [
    "mediaID",
    "deploymentID",
    "captureMethod",
    "timestamp",
    "filePath",
    "filePublic",
    "fileName",
    "fileMediatype",
    "exifData",
    "favorite",
    "mediaComments",
]
OBSERVATION_COLUMNS = [
    "observationID",
    "deploymentID",
    "mediaID",
    "eventID",
    "eventStart",
    "eventEnd",
    "observationLevel",
    "observationType",
    "cameraSetupType",
    "scientificName",
    "count",
    "lifeStage",
    "sex",
    "behavior",
    "individualID",
    "individualPositionRadius",
    "individualPositionAngle",
    "individualSpeed",
    "bboxX",
    "bboxY",
    "bboxWidth",
    "bboxHeight",
    "classificationMethod",
    "classifiedBy",
    "classificationTimestamp",
    "classificationProbability",
    "observationTags",
    "observationComments",
]


def read_metadata(path: Path) -> dict:
    try:
        return tomllib.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, UnicodeError, tomllib.TOMLDecodeError) as error:
        raise FormatError(f"cannot read the metadata file {path}: {error}") from None


def check_metadata(metadata: dict, deployments: dict, untimed_offsets: set) -> list[str]:
    """Every item the package needs that the metadata file does not give."""
    missing = []
    project = metadata.get("project", {})
    if not isinstance(project.get("title"), str) or not project.get("title"):
        missing.append("[project] title")
    if project.get("sampling_design") not in SAMPLING_DESIGNS:
        missing.append(f"[project] sampling_design (one of {', '.join(SAMPLING_DESIGNS)})")
    methods = project.get("capture_method")
    if not isinstance(methods, list) or not methods or any(m not in CAPTURE_METHODS for m in methods):
        missing.append(f"[project] capture_method (a list of {', '.join(CAPTURE_METHODS)})")
    if not isinstance(project.get("individual_animals"), bool):
        missing.append("[project] individual_animals (true or false)")
    contributors = project.get("contributors")
    if (
        not isinstance(contributors, list)
        or not contributors
        or any(
            not isinstance(c, dict) or not c.get("title") or c.get("role", "contributor") not in ROLES
            for c in contributors
        )
    ):
        missing.append(f"[project] contributors (each with a title, and a role of {', '.join(ROLES)})")
    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    for deployment in sorted(deployments):
        place = places.get(deployment, {})
        for key, low, high in (("latitude", -90, 90), ("longitude", -180, 180)):
            value = place.get(key)
            if not isinstance(value, (int, float)) or isinstance(value, bool) or not low <= value <= high:
                missing.append(f'[deployments."{deployment}"] {key}')
        offset = place.get("utc_offset", default_offset)
        if deployment in untimed_offsets and not (isinstance(offset, str) and OFFSET.match(offset)):
            missing.append(
                f'[deployments."{deployment}"] utc_offset or [defaults] utc_offset (its pictures carry no offset)'
            )
    return missing


def _timestamp(captured: str, offset: Optional[str]) -> Optional[str]:
    """A capture time with its offset, to the second, as Camtrap DP writes it."""
    match = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.\d+)?([+-]\d\d:\d\d)?$", captured)
    if not match:
        return None
    local, own = match.groups()
    return local + (own or offset) if (own or offset) else None


def _moment(timestamp: str) -> datetime.datetime:
    return datetime.datetime.fromisoformat(timestamp)


def _text(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def write_package(
    source: Path,
    output: Path,
    metadata_path: Path,
    threshold: float = 0.2,
    warn: Callable[[str], None] = lambda message: None,
    file_times: bool = False,
) -> dict:
    """Writes the package of the batch JSON `source` into the folder `output`; returns counts.
    With `file_times`, a picture without a capture time takes its file's modification time (in the
    deployment's UTC offset) instead of being left out."""
    metadata = read_metadata(metadata_path)
    settings, records = read_pictures(source)
    if file_times:
        records = _with_file_times(records, settings.get("inputs_folder"), metadata, warn)
    # First pass: deployments, which pictures need an offset from the metadata, what is untimed.
    deployments: dict[str, dict] = {}
    untimed_offsets: set = set()
    untimed: list[str] = []
    first_pass = read_pictures(source)[1]
    if file_times:
        first_pass = _with_file_times(first_pass, settings.get("inputs_folder"), metadata, lambda message: None)
    for file, failure, result, deployment, _event in first_pass:
        if failure is not None:
            continue
        deployments.setdefault(deployment, {})
        captured = result.get("datetime")
        if not captured:
            untimed.append(file)
        elif _timestamp(captured, None) is None:
            untimed_offsets.add(deployment)
    missing = check_metadata(metadata, deployments, untimed_offsets)
    if missing:
        raise FormatError(
            "the metadata file " + str(metadata_path) + " lacks what the package needs:\n  " + "\n  ".join(missing)
        )
    output.mkdir(parents=True, exist_ok=True)
    with atomic_output(output / "media.csv") as media_out, atomic_output(output / "observations.csv") as obs_out:
        counts, deployments_used, taxonomic = _write_tables(
            records, media_out, obs_out, metadata, settings, deployments, untimed, threshold
        )
    _write_deployments(output, deployments_used, metadata)
    if untimed:
        warn(
            f"{len(untimed)} picture(s) without a capture time are left out of the package (a media row needs "
            f"one): {', '.join(untimed[:10])}{' …' if len(untimed) > 10 else ''}"
        )
    _write_descriptor(output, metadata, deployments_used, taxonomic)
    return counts


def _with_file_times(records, folder: Optional[str], metadata: dict, warn):
    """Records whose pictures carry no capture time get their file's modification time, as local
    time in their deployment's offset (the offset is written with it, so no time is shifted)."""
    from .documents import original_name

    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    for file, failure, result, deployment, event in records:
        if failure is None and not result.get("datetime") and folder:
            offset = places.get(deployment, {}).get("utc_offset", default_offset)
            path = os.path.join(os.fsdecode(original_name(folder)), os.fsdecode(original_name(file)))
            if isinstance(offset, str) and OFFSET.match(offset):
                try:
                    hours, minutes = int(offset[1:3]), int(offset[4:6])
                    zone = datetime.timezone(
                        (1 if offset[0] == "+" else -1) * datetime.timedelta(hours=hours, minutes=minutes)
                    )
                    when = datetime.datetime.fromtimestamp(int(os.stat(path).st_mtime), zone)
                    result = {**result, "datetime": when.isoformat()}
                except OSError as error:
                    warn(f"no modification time for {file}: {error.strerror}")
        yield file, failure, result, deployment, event


def _write_tables(records, media_out, obs_out, metadata, settings, deployments, untimed, threshold):
    """media.csv and observations.csv, streamed; returns the counts, the deployments with media
    and their spans, and the scientific names used."""
    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    taxa = metadata.get("taxa", {})
    models = {k: v.get("file", {}).get("sha256") for k, v in settings.get("model_files", {}).items()}

    def classified_by(model: Optional[str]) -> str:
        digest = models.get(model)
        return f"{model} (velmora_engine; ONNX SHA-256 {digest})" if digest else f"{model} (velmora_engine)"

    media, observations = csv.writer(media_out, lineterminator="\n"), csv.writer(obs_out, lineterminator="\n")
    media.writerow(MEDIA_COLUMNS)
    observations.writerow(OBSERVATION_COLUMNS)
    capture_method = metadata["project"]["capture_method"]
    events: dict[str, dict] = {}
    taxonomic: set[str] = set()
    counts = {"media": 0, "observations": 0, "left_out": len(untimed)}
    for file, failure, result, deployment, event in records:
        if failure is not None or not result.get("datetime"):
            continue
        offset = places.get(deployment, {}).get("utc_offset", default_offset)
        timestamp = _timestamp(result["datetime"], offset)
        if timestamp is None:
            continue
        media_id = f"m{counts['media'] + 1}"
        counts["media"] += 1
        span = deployments[deployment]
        span["start"] = min(span.get("start", timestamp), timestamp, key=_moment)
        span["end"] = max(span.get("end", timestamp), timestamp, key=_moment)
        mediatype = "image/png" if file.lower().endswith(".png") else "image/jpeg"
        media.writerow(
            [
                _text(v)
                for v in (
                    media_id,
                    deployment,
                    capture_method[0] if len(capture_method) == 1 else None,
                    timestamp,
                    file,
                    False,
                    file.rsplit("/", 1)[-1],
                    mediatype,
                    None,
                    None,
                    None,
                )
            ]
        )
        found = []
        for d in result.get("detections") or []:
            if d["confidence"] < threshold:
                continue
            c = d.get("classification")
            kind = category_kind(d["label"])
            if kind in ("human", "vehicle"):
                c = None  # a species classifier's label on a person or a vehicle is never published
            elif c is not None:
                kind = "animal"  # a crop the species classifier named is an animal's
            name = taxa.get(c["label"], c["label"]) if c else (taxa.get(d["label"]) if kind == "animal" else None)
            probability = c["confidence"] if c else d["confidence"]
            found.append((kind, name, probability, d, c))
        for c in (result.get("classifications") or [])[:1] if result.get("type") == "classify" else []:
            if c["confidence"] >= threshold:
                found.append(("animal", taxa.get(c["label"], c["label"]), c["confidence"], None, c))
        model = settings.get("classifier") or settings.get("model")
        whole = events.setdefault(
            event or media_id, {"deployment": deployment, "start": timestamp, "end": timestamp, "seen": {}}
        )
        whole["start"] = min(whole["start"], timestamp, key=_moment)
        whole["end"] = max(whole["end"], timestamp, key=_moment)
        if not found:
            found = [("blank", None, None, None, None)]
        for kind, name, probability, d, c in found:
            counts["observations"] += 1
            box = [None] * 4
            if d is not None:
                x0, y0, w, h = d["bbox"][0], d["bbox"][1], d["bbox"][2] - d["bbox"][0], d["bbox"][3] - d["bbox"][1]
                box = [round(x0, 4), round(y0, 4), max(round(w, 4), 1e-4), max(round(h, 4), 1e-4)]
            by = None if kind == "blank" else classified_by(model if c is not None else settings.get("model"))
            observations.writerow(
                [
                    _text(v)
                    for v in (
                        f"o{counts['observations']}",
                        deployment,
                        media_id,
                        event,
                        timestamp,
                        timestamp,
                        "media",
                        kind,
                        None,
                        name,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        *box,
                        "machine" if by else None,
                        by,
                        None,
                        None if probability is None else round(probability, 3),
                        None,
                        None,
                    )
                ]
            )
            if name:
                taxonomic.add(name)
            key = (kind, name)
            if kind != "blank" and (key not in whole["seen"] or probability > whole["seen"][key][0]):
                whole["seen"][key] = (probability, by)
    # Event-level observations: each class seen in the event, with its highest confidence.
    for event_id, whole in events.items():
        seen = sorted(whole["seen"].items(), key=lambda kv: (-kv[1][0], kv[0][0], kv[0][1] or "")) or [
            (("blank", None), (None, None))
        ]
        for (kind, name), (probability, by) in seen:
            counts["observations"] += 1
            observations.writerow(
                [
                    _text(v)
                    for v in (
                        f"o{counts['observations']}",
                        whole["deployment"],
                        None,
                        event_id,
                        whole["start"],
                        whole["end"],
                        "event",
                        kind,
                        None,
                        name,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        None,
                        "machine" if by else None,
                        by,
                        None,
                        None if probability is None else round(probability, 3),
                        None,
                        None,
                    )
                ]
            )
    used = {d: span for d, span in deployments.items() if "start" in span}
    return counts, used, taxonomic


def _write_deployments(output: Path, used: dict, metadata: dict) -> None:
    places = metadata.get("deployments", {})
    with atomic_output(output / "deployments.csv") as out:
        table = csv.writer(out, lineterminator="\n")
        table.writerow(DEPLOYMENT_COLUMNS)
        for deployment, span in sorted(used.items()):
            place = places[deployment]
            row = {
                "deploymentID": deployment,
                "locationName": deployment,
                "latitude": place["latitude"],
                "longitude": place["longitude"],
                "deploymentStart": span["start"],
                "deploymentEnd": span["end"],
            }
            table.writerow([_text(row.get(column)) for column in DEPLOYMENT_COLUMNS])


def _write_descriptor(output: Path, metadata: dict, used: dict, taxonomic: set) -> None:
    places = metadata.get("deployments", {})
    latitudes = [places[d]["latitude"] for d in used] or [0.0]
    longitudes = [places[d]["longitude"] for d in used] or [0.0]
    starts = [span["start"] for span in used.values()]
    ends = [span["end"] for span in used.values()]
    project = metadata["project"]
    descriptor = {
        "resources": [
            {
                "name": name,
                "path": f"{name}.csv",
                "profile": "tabular-data-resource",
                "format": "csv",
                "mediatype": "text/csv",
                "encoding": "utf-8",
                "schema": BASE + f"{name}-table-schema.json",
            }
            for name in ("deployments", "media", "observations")
        ],
        "profile": PROFILE,
        "name": re.sub(r"[^a-z0-9._-]+", "-", project["title"].lower()).strip("-") or "camtrap-dp",
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "title": project["title"],
        "contributors": [
            {k: v for k, v in c.items() if k in ("title", "email", "path", "role", "organization")}
            for c in project["contributors"]
        ],
        "project": {
            "title": project["title"],
            "samplingDesign": project["sampling_design"],
            "captureMethod": project["capture_method"],
            "individualAnimals": project["individual_animals"],
            "observationLevel": ["media", "event"],
        },
        "spatial": {
            "type": "Polygon",
            "coordinates": [
                [
                    [min(longitudes), min(latitudes)],
                    [max(longitudes), min(latitudes)],
                    [max(longitudes), max(latitudes)],
                    [min(longitudes), max(latitudes)],
                    [min(longitudes), min(latitudes)],
                ]
            ],
        },
        "temporal": {
            "start": min(starts, key=_moment)[:10] if starts else None,
            "end": max(ends, key=_moment)[:10] if ends else None,
        },
        "taxonomic": [{"scientificName": name} for name in sorted(taxonomic)],
    }
    with atomic_output(output / "datapackage.json") as out:
        out.write(json.dumps(descriptor, indent=2, ensure_ascii=False))
