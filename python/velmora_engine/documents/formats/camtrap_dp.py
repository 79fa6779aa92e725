"""A season's batch JSON as a Camtrap DP 1.0.2 data package: datapackage.json, deployments.csv,
media.csv and observations.csv.

What the pictures tell comes from the batch JSON (capture times, deployments, events, detections
and their species) and, for each deployment's camera, from its pictures' EXIF; what they cannot
tell — the project, its contributors, the package's licences, description and citation, where each
deployment stood and when it ran, the UTC offset of cameras that do not write one, the scientific
names of labels that are common names — comes from a metadata file the user writes (TOML; its
layout in the README). A key the file may not hold, or a value that is not what its key takes, is
refused by name; missing metadata is one error listing every missing item, before anything is
written. Nothing is invented: a picture without a capture time cannot be a media row (its timestamp
is required) and is left out with a warning.

A package is written into a new folder beside its own and swapped in whole once complete, so that
its folder always holds one whole package: the earlier one or the new one, never a mix.

The format `camtrap-dp` (its row at the end): a run keeps the batch JSON's records and writes the
package from its batch JSON; convert writes it from a finished batch JSON.
"""

import contextlib
import csv
import datetime
import json
import math
import os
import re
import shutil
import tomllib
from pathlib import Path
from typing import Any, Callable, Optional

from ..._velmora_engine_core import VelmoraEngineError, hash_file
from ...categories import category_kind
from ...thresholds import Thresholds
from .. import atomic_folder
from ..atomic import atomic_output
from ..atomic_folder import Owned, replaced_folder
from ..reading import read_pictures
from ..registry import FORMATS, Format, FormatError, Option, Package, register
from . import megadet  # noqa: F401 (a package is made of the batch JSON, whose row is registered there)

VERSION = "1.0.2"
BASE = f"https://raw.githubusercontent.com/tdwg/camtrap-dp/{VERSION}/"
PROFILE = BASE + "camtrap-dp-profile.json"
SAMPLING_DESIGNS = ("simpleRandom", "systematicRandom", "clusteredRandom", "experimental", "targeted", "opportunistic")
CAPTURE_METHODS = ("activityDetection", "timeLapse")
ROLES = ("contact", "principalInvestigator", "rightsHolder", "publisher", "contributor")
OFFSET = re.compile(r"^[+-]\d\d:\d\d$")
LICENSE_SCOPES = ("data", "media")
# The keys each table of the metadata file may hold (None: keys of the user's choosing).
TABLE_KEYS: dict[str, Optional[tuple]] = {
    "project": ("title", "sampling_design", "capture_method", "individual_animals", "contributors"),
    "package": ("description", "keywords", "bibliographic_citation", "licenses"),
    "defaults": ("utc_offset",),
    "deployments": None,  # one table per deployment id
    "taxa": None,  # label = "scientific name"
}
CONTRIBUTOR_KEYS = ("title", "email", "path", "role", "organization")
LICENSE_KEYS = ("name", "path", "title", "scope")
DEPLOYMENT_KEYS = ("latitude", "longitude", "utc_offset", "deployment_start", "deployment_end", "camera_model")
# The Data Package profile's patterns for a licence's name and for a path.
LICENSE_NAME = re.compile(r"^[-a-zA-Z0-9._]+$")
PROFILE_PATH = re.compile(r"^(?=^[^./~])(^((?!\.{2}).)*$).*$")
CAMERA_TRIES = 3  # pictures of a deployment read for its camera's make and model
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
    """The metadata file, refused with every key it may not hold and every value that is not what
    its key takes."""
    try:
        metadata = tomllib.loads(Path(path).read_text(encoding="utf-8"))
    except (OSError, UnicodeError, tomllib.TOMLDecodeError) as error:
        raise FormatError(f"cannot read the metadata file {path}: {error}") from None
    faults = metadata_faults(metadata)
    if faults:
        raise FormatError(f"the metadata file {path} holds what a package cannot take:\n  " + "\n  ".join(faults))
    return metadata


def _unknown(table: dict, allowed: tuple, where: str) -> list[str]:
    return [
        f"{where} {key}: unknown key (the keys {where} may hold: {', '.join(allowed)})"
        for key in table
        if key not in allowed
    ]


def _is_text(value: Any) -> bool:
    return isinstance(value, str) and value.strip() != ""


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _offset_ok(value: Any) -> bool:
    return isinstance(value, str) and bool(OFFSET.match(value)) and int(value[1:3]) <= 14 and int(value[4:6]) < 60


def metadata_faults(metadata: dict) -> list[str]:
    """Every key of the metadata file that it may not hold, and every value given that is not what
    its key takes. What is required but missing is `check_metadata`'s."""
    faults = []
    tables = ", ".join(f"[{name}]" for name in TABLE_KEYS)
    for name, table in metadata.items():
        if name not in TABLE_KEYS:
            faults.append(f"{name}: unknown key (the file holds the tables {tables})")
        elif not isinstance(table, dict):
            faults.append(f"[{name}] is a table, not a value")
    if faults:
        return faults
    project = metadata.get("project", {})
    faults += _unknown(project, TABLE_KEYS["project"], "[project]")
    contributors = project.get("contributors")
    for n, contributor in enumerate(contributors if isinstance(contributors, list) else [], 1):
        if not isinstance(contributor, dict):
            continue  # check_metadata names it
        where = f"[project] contributors[{n}]"
        faults += _unknown(contributor, CONTRIBUTOR_KEYS, where)
        email = contributor.get("email")
        if email is not None and not (isinstance(email, str) and re.fullmatch(r"[^@\s]+@[^@\s]+", email)):
            faults.append(f"{where} email: {email!r} is not an email address")
        if "path" in contributor and not (
            isinstance(contributor["path"], str) and PROFILE_PATH.match(contributor["path"])
        ):
            faults.append(f"{where} path: {contributor['path']!r} is not a URL or a relative path")
        if "organization" in contributor and not _is_text(contributor["organization"]):
            faults.append(f"{where} organization: {contributor['organization']!r} is not a name")
    faults += _package_faults(metadata.get("package", {}))
    defaults = metadata.get("defaults", {})
    faults += _unknown(defaults, TABLE_KEYS["defaults"], "[defaults]")
    if "utc_offset" in defaults and not _offset_ok(defaults["utc_offset"]):
        faults.append(f'[defaults] utc_offset: {defaults["utc_offset"]!r} is not a UTC offset such as "+02:00"')
    for deployment, place in metadata.get("deployments", {}).items():
        faults += _deployment_faults(deployment, place, defaults.get("utc_offset"))
    for label, name in metadata.get("taxa", {}).items():
        if not _is_text(name):
            faults.append(f'[taxa] "{label}": {name!r} is not a scientific name')
    return faults


def _package_faults(package: dict) -> list[str]:
    faults = _unknown(package, TABLE_KEYS["package"], "[package]")
    for key in ("description", "bibliographic_citation"):
        if key in package and not _is_text(package[key]):
            faults.append(f"[package] {key}: {package[key]!r} is not a text")
    keywords = package.get("keywords")
    if keywords is not None and (
        not isinstance(keywords, list) or not keywords or not all(_is_text(k) for k in keywords)
    ):
        faults.append(f"[package] keywords: {keywords!r} is not a list of words")
    licenses = package.get("licenses")
    if licenses is None:
        return faults
    if not isinstance(licenses, list) or not all(isinstance(entry, dict) for entry in licenses):
        return faults + ["[package] licenses: a list of tables, each with a scope and a name or a path"]
    for n, entry in enumerate(licenses, 1):
        where = f"[package] licenses[{n}]"
        faults += _unknown(entry, LICENSE_KEYS, where)
        if entry.get("scope") not in LICENSE_SCOPES:
            faults.append(f"{where} scope: {entry.get('scope')!r} is not one of {', '.join(LICENSE_SCOPES)}")
        if "name" not in entry and "path" not in entry:
            faults.append(f'{where}: a name (such as "CC-BY-4.0") or a path (the licence\'s URL)')
        if "name" in entry and not (isinstance(entry["name"], str) and LICENSE_NAME.match(entry["name"])):
            faults.append(f'{where} name: {entry["name"]!r} is not a licence identifier such as "CC-BY-4.0"')
        if "path" in entry and not (isinstance(entry["path"], str) and PROFILE_PATH.match(entry["path"])):
            faults.append(f"{where} path: {entry['path']!r} is not a URL or a relative path")
        if "title" in entry and not _is_text(entry["title"]):
            faults.append(f"{where} title: {entry['title']!r} is not a text")
    scopes = {entry.get("scope") for entry in licenses}
    for scope in LICENSE_SCOPES:
        if scope not in scopes:
            faults.append(f'[package] licenses: none has scope "{scope}" (a package names the licence of its {scope})')
    return faults


def _deployment_faults(deployment: str, place: Any, default_offset: Any) -> list[str]:
    where = f'[deployments."{deployment}"]'
    if not isinstance(place, dict):
        return [f"{where} is a table, not a value"]
    faults = _unknown(place, DEPLOYMENT_KEYS, where)
    for key, low, high in (("latitude", -90, 90), ("longitude", -180, 180)):
        if key in place and not (_is_number(place[key]) and low <= place[key] <= high):
            faults.append(f"{where} {key}: {place[key]!r} is not a number from {low} to {high}")
    if "utc_offset" in place and not _offset_ok(place["utc_offset"]):
        faults.append(f'{where} utc_offset: {place["utc_offset"]!r} is not a UTC offset such as "+02:00"')
    offset = place.get("utc_offset", default_offset)
    effort = {}
    for key in ("deployment_start", "deployment_end"):
        if key in place:
            try:
                effort[key] = metadata_time(place[key], offset if _offset_ok(offset) else None)
            except ValueError as error:
                faults.append(f"{where} {key}: {error}")
    if len(effort) == 2 and _moment(effort["deployment_start"]) > _moment(effort["deployment_end"]):
        faults.append(
            f"{where} deployment_start {effort['deployment_start']} is after its deployment_end "
            f"{effort['deployment_end']}"
        )
    if "camera_model" in place and not _is_text(place["camera_model"]):
        faults.append(f"{where} camera_model: {place['camera_model']!r} is not a text")
    return faults


def metadata_time(value: Any, offset: Optional[str]) -> str:
    """A date and time of the metadata file as Camtrap DP writes it, to the second with its offset:
    a TOML date-time, or the same as text; one without an offset takes `offset` (the deployment's
    or the default UTC offset). ValueError says what is wrong with it."""
    given = value
    if isinstance(value, str):
        if not re.match(r"^\d{4}-\d\d-\d\d[T ]\d\d:\d\d", value):
            raise ValueError(f"{given!r} is not a date and time such as 2026-06-01T08:00:00+02:00")
        try:
            value = datetime.datetime.fromisoformat(value)
        except ValueError:
            raise ValueError(f"{given!r} is not a date and time such as 2026-06-01T08:00:00+02:00") from None
    if not isinstance(value, datetime.datetime):
        raise ValueError(f"{_text_of(given)} is not a date and time such as 2026-06-01T08:00:00+02:00")
    if value.tzinfo is None:
        if offset is None:
            raise ValueError(
                f"{_text_of(given)} has no UTC offset: write one (such as 2026-06-01T08:00:00+02:00), or give "
                "the deployment's or the default utc_offset"
            )
        value = value.replace(tzinfo=_zone(offset))
    return value.replace(microsecond=0).isoformat()


def _text_of(value: Any) -> str:
    return value.isoformat() if isinstance(value, (datetime.date, datetime.time)) else repr(value)


def _zone(offset: str) -> datetime.timezone:
    hours, minutes = int(offset[1:3]), int(offset[4:6])
    return datetime.timezone((1 if offset[0] == "+" else -1) * datetime.timedelta(hours=hours, minutes=minutes))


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
    source: Optional[Path],
    output: Path,
    metadata_path: Path,
    threshold: float = 0.2,
    warn: Callable[[str], None] = lambda message: None,
    file_times: bool = False,
    document: Optional[Callable[[Path], None]] = None,
    thresholds: Optional[Thresholds] = None,
) -> dict:
    """Writes the package of the batch JSON `source` into the folder `output`; returns counts.
    Detections (and a classified picture's class) make observations from `threshold` up, or from
    their category's threshold in `thresholds` for the categories it names.
    With `file_times`, a picture without a capture time takes its file's modification time (in the
    deployment's UTC offset) instead of being left out. With `document`, the batch JSON is the one
    `document(path)` writes into the new package (kept there as batch-results.json); `source` is
    then unused. The package replaces an earlier one in `output` whole, or not at all."""
    output = Path(os.path.realpath(output))  # a link to the package's folder stays a link
    check_package_folder(output)
    metadata = read_metadata(metadata_path)

    def passes(label: str, confidence: float) -> bool:
        return confidence >= threshold if thresholds is None else thresholds.passes(label, confidence, threshold)

    plan = None if document is not None else _plan(source, metadata, metadata_path, file_times)
    with package_folder(output, warn) as folder:
        if document is not None:
            source = folder / DOCUMENT
            document(source)
            plan = _plan(source, metadata, metadata_path, file_times)
        return _write_into(folder, source, metadata, plan, passes, warn, file_times)


def _plan(source: Path, metadata: dict, metadata_path: Path, file_times: bool):
    """A first pass over the pictures: their deployments, which need an offset from the metadata,
    and which have no capture time; refuses metadata that lacks what they need."""
    settings, records = read_pictures(source)
    if file_times:
        records = _with_file_times(records, settings.get("inputs_folder"), metadata, lambda message: None)
    deployments: dict[str, dict] = {}
    untimed_offsets: set = set()
    untimed: list[str] = []
    for file, failure, result, deployment, _event in records:
        if failure is not None:
            continue
        deployments.setdefault(deployment, {})
        captured = result.get("datetime")
        if not captured:
            untimed.append((file, result.get("type") == "video"))
        elif _timestamp(captured, None) is None:
            untimed_offsets.add(deployment)
    missing = check_metadata(metadata, deployments, untimed_offsets)
    if missing:
        raise FormatError(_lacks(metadata_path, missing))
    return deployments, untimed


def _lacks(metadata_path, missing: list[str]) -> str:
    return f"the metadata file {metadata_path} lacks what the package needs:\n  " + "\n  ".join(missing)


def _write_into(folder: Path, source: Path, metadata: dict, plan, passes, warn, file_times: bool) -> dict:
    deployments, untimed = plan
    settings, records = read_pictures(source)
    if file_times:
        records = _with_file_times(records, settings.get("inputs_folder"), metadata, warn)
    with atomic_output(folder / "media.csv") as media_out, atomic_output(folder / "observations.csv") as obs_out:
        counts, deployments_used, taxonomic = _write_tables(
            records, media_out, obs_out, metadata, settings, deployments, untimed, passes
        )
    efforts = _efforts(deployments_used, metadata, warn)
    cameras = _camera_models(deployments_used, metadata, settings.get("inputs_folder"), warn)
    _write_deployments(folder, efforts, cameras, metadata)
    if untimed:
        videos = sum(is_video for _, is_video in untimed)
        what = " and ".join(
            f"{n} {noun}(s)" for n, noun in ((len(untimed) - videos, "picture"), (videos, "video")) if n
        )
        hint = "; --use-file-times gives them their files' times" if not file_times else ""
        names = [file for file, _ in untimed]
        warn(
            f"{what} without a capture time are left out of the package (a media row needs one{hint}): "
            f"{', '.join(names[:10])}{' …' if len(names) > 10 else ''}"
        )
    _write_descriptor(folder, metadata, efforts, taxonomic)
    return counts


def _efforts(used: dict, metadata: dict, warn) -> dict[str, tuple[str, str]]:
    """Each deployment's start and end: the metadata's where it gives them, else its first and last
    capture times. A start after its end is refused; pictures outside a given span are said."""
    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    efforts = {}
    for deployment, span in sorted(used.items()):
        place = places.get(deployment, {})
        offset = place.get("utc_offset", default_offset)
        start, end = span["start"], span["end"]
        if "deployment_start" in place:
            start = metadata_time(place["deployment_start"], offset)
        if "deployment_end" in place:
            end = metadata_time(place["deployment_end"], offset)
        where = f'[deployments."{deployment}"]'
        if _moment(start) > _moment(end):
            given = "deployment_start" if "deployment_start" in place else "deployment_end"
            raise FormatError(
                f"{where} {given}: the deployment would start at {start} and end at {end} "
                "(its pictures give the other end)"
            )
        if _moment(span["start"]) < _moment(start) or _moment(span["end"]) > _moment(end):
            warn(
                f"warning: {where} has pictures from {span['start']} to {span['end']}, outside its deployment "
                f"from {start} to {end}"
            )
        efforts[deployment] = (start, end)
    return efforts


def _camera_models(used: dict, metadata: dict, folder: Optional[str], warn) -> dict[str, str]:
    """Each deployment's cameraModel: the metadata's, else "make-model" from the EXIF of its first
    pictures. The batch JSON does not carry the camera, so a few pictures of each deployment are
    read again (their EXIF only); a deployment whose pictures cannot be reached here has none."""
    from ..._velmora_engine_core import capture_metadata
    from ..names import original_name

    places = metadata.get("deployments", {})
    models: dict[str, str] = {}
    unreachable = []
    for deployment in sorted(used):
        given = places.get(deployment, {}).get("camera_model")
        if given:
            models[deployment] = given
            continue
        reached = False
        for file in used[deployment]["files"]:
            path = os.fsdecode(original_name(file))
            if folder:
                path = os.path.join(os.fsdecode(original_name(folder)), path)
            try:
                found = capture_metadata(path)
            except (VelmoraEngineError, ValueError):
                continue
            reached = True
            model = camera_model(found.get("make"), found.get("model"))
            if model:
                models[deployment] = model
                break
        if not reached:
            unreachable.append(deployment)
    if unreachable:
        warn(
            f"warning: cameraModel is left empty for {len(unreachable)} deployment(s) whose pictures cannot be "
            f"read here for their camera's make and model, or that hold only videos: {', '.join(unreachable[:10])}"
            f"{' …' if len(unreachable) > 10 else ''}"
        )
    return models


def camera_model(make: Optional[str], model: Optional[str]) -> Optional[str]:
    """Camtrap DP's "manufacturer-model" from the EXIF make and model; a model that starts with its
    make (as many cameras write it) does not repeat it. None without a model."""
    make, model = (make or "").strip(), (model or "").strip()
    if not model:
        return None
    if make and model.lower().startswith(make.lower()):
        model = model[len(make) :].lstrip(" -_") or model
    return f"{make}-{model}" if make else model


def _with_file_times(records, folder: Optional[str], metadata: dict, warn):
    """Records whose pictures carry no capture time get their file's modification time, as local
    time in their deployment's offset (the offset is written with it, so no time is shifted)."""
    from ..names import original_name

    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    for file, failure, result, deployment, event in records:
        if failure is None and not result.get("datetime") and folder:
            offset = places.get(deployment, {}).get("utc_offset", default_offset)
            path = os.path.join(os.fsdecode(original_name(folder)), os.fsdecode(original_name(file)))
            if isinstance(offset, str) and OFFSET.match(offset):
                try:
                    when = datetime.datetime.fromtimestamp(int(os.stat(path).st_mtime), _zone(offset))
                    result = {**result, "datetime": when.isoformat()}
                except OSError as error:
                    warn(f"no modification time for {file}: {error.strerror}")
        yield file, failure, result, deployment, event


def _write_tables(records, media_out, obs_out, metadata, settings, deployments, untimed, passes):
    """media.csv and observations.csv, streamed; returns the counts, the deployments with media
    and their spans, and the scientific names used. `passes(label, confidence)` says whether a
    detection or class makes an observation.

    A video is one media row, at the time it starts; its observations are one per category seen
    in the frames analysed, from the first frame to the last where the category is seen (their
    times added to the video's start), without a box (a box is a frame's, not the video's)."""
    places = metadata.get("deployments", {})
    default_offset = metadata.get("defaults", {}).get("utc_offset")
    taxa = metadata.get("taxa", {})
    models = {k: v.get("file", {}).get("sha256") for k, v in settings.get("model_files", {}).items()}

    def classified_by(model: Optional[str]) -> str:
        digest = models.get(model)
        return f"{model} (velmora_engine; ONNX SHA-256 {digest})" if digest else f"{model} (velmora_engine)"

    def found_in(result: dict) -> list:
        """(kind, scientific name, probability, detection, class) of what passes in a picture."""
        found = []
        for d in result.get("detections") or []:
            if not passes(d["label"], d["confidence"]):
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
            if passes(c["label"], c["confidence"]):
                found.append(("animal", taxa.get(c["label"], c["label"]), c["confidence"], None, c))
        return found

    media, observations = csv.writer(media_out, lineterminator="\n"), csv.writer(obs_out, lineterminator="\n")
    media.writerow(MEDIA_COLUMNS)
    observations.writerow(OBSERVATION_COLUMNS)
    capture_method = metadata["project"]["capture_method"]
    events: dict[str, dict] = {}
    taxonomic: set[str] = set()
    counts = {"media": 0, "observations": 0, "left_out": len(untimed)}
    model = settings.get("classifier") or settings.get("model")

    def observation(deployment, media_id, event, start, end, level, kind, name, box, by, probability) -> None:
        counts["observations"] += 1
        observations.writerow(
            [
                _text(v)
                for v in (
                    f"o{counts['observations']}",
                    deployment,
                    media_id,
                    event,
                    start,
                    end,
                    level,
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

    for file, failure, result, deployment, event in records:
        if failure is not None or not result.get("datetime"):
            continue
        offset = places.get(deployment, {}).get("utc_offset", default_offset)
        timestamp = _timestamp(result["datetime"], offset)
        if timestamp is None:
            continue
        media_id = f"m{counts['media'] + 1}"
        counts["media"] += 1
        is_video = result.get("type") == "video"
        last_s = result["frames"][-1]["time_s"] if is_video and result["frames"] else 0.0
        ends = _after(timestamp, last_s, up=True)  # a video's last frame analysed
        span = deployments[deployment]
        span["start"] = min(span.get("start", timestamp), timestamp, key=_moment)
        span["end"] = max(span.get("end", ends), ends, key=_moment)
        files = span.setdefault("files", [])
        if len(files) < CAMERA_TRIES and not is_video:  # the camera's make and model are read from pictures
            files.append(file)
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
                    _video_mediatype(file, settings.get("inputs_folder")) if is_video else _picture_mediatype(file),
                    None,
                    None,
                    None,
                )
            ]
        )
        if is_video:  # each category once, from the first frame it is seen in to the last
            seen: dict[tuple, list] = {}
            for frame in result["frames"]:
                for kind, name, probability, d, c in found_in(frame["result"]):
                    entry = seen.get((kind, name))
                    if entry is None:
                        seen[(kind, name)] = [kind, name, probability, d, c, frame["time_s"], frame["time_s"]]
                        continue
                    if probability > entry[2]:
                        entry[2:5] = probability, d, c
                    entry[6] = frame["time_s"]
            found = [tuple(entry) for entry in seen.values()]
        else:
            found = [(*item, 0.0, 0.0) for item in found_in(result)]
        whole = events.setdefault(
            event or media_id, {"deployment": deployment, "start": timestamp, "end": ends, "seen": {}}
        )
        whole["start"] = min(whole["start"], timestamp, key=_moment)
        whole["end"] = max(whole["end"], ends, key=_moment)
        if not found:
            found = [("blank", None, None, None, None, 0.0, last_s)]
        for kind, name, probability, d, c, first_s, until_s in found:
            box = [None] * 4
            if d is not None and not is_video:
                x0, y0, w, h = d["bbox"][0], d["bbox"][1], d["bbox"][2] - d["bbox"][0], d["bbox"][3] - d["bbox"][1]
                box = [round(x0, 4), round(y0, 4), max(round(w, 4), 1e-4), max(round(h, 4), 1e-4)]
            by = None if kind == "blank" else classified_by(model if c is not None else settings.get("model"))
            start, end = (
                (_after(timestamp, first_s), _after(timestamp, until_s, up=True)) if is_video else (timestamp,) * 2
            )
            observation(deployment, media_id, event, start, end, "media", kind, name, box, by, probability)
            if name:
                taxonomic.add(name)
            if kind != "blank" and ((kind, name) not in whole["seen"] or probability > whole["seen"][(kind, name)][0]):
                whole["seen"][(kind, name)] = (probability, by)
    # Event-level observations: each class seen in the event, with its highest confidence.
    for event_id, whole in events.items():
        seen_in = sorted(whole["seen"].items(), key=lambda kv: (-kv[1][0], kv[0][0], kv[0][1] or "")) or [
            (("blank", None), (None, None))
        ]
        for (kind, name), (probability, by) in seen_in:
            observation(
                whole["deployment"], None, event_id, whole["start"], whole["end"], "event", kind, name,
                [None] * 4, by, probability,
            )  # fmt: skip
    used = {d: span for d, span in deployments.items() if "start" in span}
    return counts, used, taxonomic


def _after(timestamp: str, seconds: float, up: bool = False) -> str:
    """`timestamp` plus `seconds` of a video's time, to the whole second (down, or `up`), as Camtrap
    DP writes times."""
    whole = math.ceil(seconds - 1e-6) if up else math.floor(seconds + 1e-6)
    return (_moment(timestamp) + datetime.timedelta(seconds=whole)).isoformat()


def _picture_mediatype(file: str) -> str:
    return "image/png" if file.lower().endswith(".png") else "image/jpeg"


# A video's media type by its extension, else by what its first bytes say (a file the walk took by
# its content).
VIDEO_MEDIATYPES = {
    ".mp4": "video/mp4",
    ".m4v": "video/mp4",
    ".mov": "video/quicktime",
    ".avi": "video/x-msvideo",
    ".mkv": "video/x-matroska",
    ".webm": "video/webm",
}


def _video_mediatype(file: str, folder: Optional[str]) -> str:
    from ..names import original_name

    extension = os.path.splitext(file)[1].lower()
    if extension in VIDEO_MEDIATYPES:
        return VIDEO_MEDIATYPES[extension]
    path = os.fsdecode(original_name(file))
    if folder:
        path = os.path.join(os.fsdecode(original_name(folder)), path)
    try:
        with open(path, "rb") as f:
            start = f.read(12)
    except OSError:
        start = b""
    if start[4:8] == b"ftyp":
        return "video/quicktime" if start[8:12] == b"qt  " else "video/mp4"
    if start[:4] == b"RIFF" and start[8:12] == b"AVI ":
        return "video/x-msvideo"
    if start[:4] == b"\x1a\x45\xdf\xa3":
        return "video/x-matroska"
    return "video/x-unknown"  # gone since its run: what it was cannot be told


def _write_deployments(output: Path, efforts: dict, cameras: dict, metadata: dict) -> None:
    places = metadata.get("deployments", {})
    with atomic_output(output / "deployments.csv") as out:
        table = csv.writer(out, lineterminator="\n")
        table.writerow(DEPLOYMENT_COLUMNS)
        for deployment, (start, end) in sorted(efforts.items()):
            place = places[deployment]
            row = {
                "deploymentID": deployment,
                "locationName": deployment,
                "latitude": place["latitude"],
                "longitude": place["longitude"],
                "deploymentStart": start,
                "deploymentEnd": end,
                "cameraModel": cameras.get(deployment),
            }
            table.writerow([_text(row.get(column)) for column in DEPLOYMENT_COLUMNS])


def _write_descriptor(output: Path, metadata: dict, used: dict, taxonomic: set) -> None:
    """datapackage.json; `used` holds each deployment's start and end."""
    places = metadata.get("deployments", {})
    latitudes = [places[d]["latitude"] for d in used] or [0.0]
    longitudes = [places[d]["longitude"] for d in used] or [0.0]
    starts = [start for start, _ in used.values()]
    ends = [end for _, end in used.values()]
    project = metadata["project"]
    package = metadata.get("package", {})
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
        **({"description": package["description"]} if "description" in package else {}),
        **({"keywords": package["keywords"]} if "keywords" in package else {}),
        **(
            {"licenses": [{k: v for k, v in entry.items() if k in LICENSE_KEYS} for entry in package["licenses"]]}
            if "licenses" in package
            else {}
        ),
        **({"bibliographicCitation": package["bibliographic_citation"]} if "bibliographic_citation" in package else {}),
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


# A package's folder holds the package's files and the batch JSON that a detect run keeps beside
# them; it is replaced whole, so it may hold nothing else.
DOCUMENT = "batch-results.json"
PACKAGE_FILES = ("datapackage.json", "deployments.csv", "media.csv", "observations.csv", DOCUMENT)
PACKAGE = Owned("package", PACKAGE_FILES)


def check_package_folder(output: Path) -> None:
    """Refuses an output that a package cannot replace whole: a file, or a folder that holds more
    than a package (the pictures, say), which a swap of the folder would take away."""
    output = Path(os.path.realpath(output))
    if not output.exists():
        return
    if not output.is_dir():
        raise FormatError(f"{output} is a file; name the folder of the package")
    foreign = PACKAGE.foreign(output)
    if foreign:
        raise FormatError(
            f"{output} holds more than a Camtrap DP package ({', '.join(foreign[:5])}"
            f"{' …' if len(foreign) > 5 else ''}); a package is replaced whole, so it needs a folder of its "
            "own: name a new or an empty folder"
        )


@contextlib.contextmanager
def package_folder(output: Path, warn: Callable[[str], None] = lambda message: None):
    """A new folder beside `output` for the package to be written into; when the block ends without
    an error it takes the place of `output` in one step (the earlier package is kept until then,
    and removed after), else it is removed and `output` is as it was. Folders left by runs that
    were killed on this output are cleared first."""
    clear_leftovers(output, warn)
    check_package_folder(output)

    def keep_document(staging: Path) -> None:
        kept = output / DOCUMENT
        if kept.is_file() and not (staging / DOCUMENT).exists():  # the batch JSON of an earlier run stays
            try:
                os.link(kept, staging / DOCUMENT)
            except OSError:
                shutil.copy2(kept, staging / DOCUMENT)

    with replaced_folder(output, PACKAGE, warn, finish=keep_document) as staging:
        yield staging


def clear_leftovers(output: Path, warn: Callable[[str], None] = lambda message: None) -> None:
    """Folders that runs on this package left beside it when they were killed (see
    `atomic_folder.clear_leftovers`)."""
    atomic_folder.clear_leftovers(output, PACKAGE, warn)


# ---- the format's row ------------------------------------------------------------------------------
# Shards join as batch JSON, which convert then makes the package of.


def _check(options: dict, output: Path) -> None:
    """Before a run walks its inputs: metadata that cannot be read, or that lacks what every package
    needs, and a folder that a package cannot replace are refused."""
    missing = check_metadata(read_metadata(Path(options["camtrap_metadata"])), {}, set())
    check_package_folder(output)
    if missing:
        raise FormatError(_lacks(options["camtrap_metadata"], missing))


def _check_walked(options: dict, deployments: list) -> Optional[str]:
    """Where each deployment the walk found stood, from the metadata, before any inference."""
    missing = check_metadata(read_metadata(Path(options["camtrap_metadata"])), dict.fromkeys(deployments, {}), set())
    return _lacks(options["camtrap_metadata"], missing) if missing else None


def _written_from(options: dict) -> dict:
    try:
        metadata = hash_file(options["camtrap_metadata"])
    except VelmoraEngineError:
        metadata = None
    return {
        "metadata_sha256": metadata,
        "observation_threshold": options["observation_threshold"],
        "use_file_times": options["use_file_times"],
    }


def _write(source: Optional[Path], output: Path, options: dict, warn, document=None) -> str:
    counts = write_package(
        source,
        output,
        Path(options["camtrap_metadata"]),
        options["observation_threshold"],
        warn=warn,
        file_times=options["use_file_times"],
        document=document,
        thresholds=options.get("thresholds"),  # convert's --thresholds, for the categories it names
    )
    return f"{counts['media']} media, {counts['observations']} observations"


register(
    Format(
        "camtrap-dp",
        FORMATS["megadet"].carries,
        "a Camtrap DP package in the folder --output (needs --camtrap-metadata)",
        FORMATS["megadet"].encode,
        None,
        None,
        Package(
            source="megadet",
            noun="Camtrap DP package",
            title=f"a Camtrap DP {VERSION} package",
            options=(
                Option(
                    "--camtrap-metadata",
                    "the project's metadata (TOML; see docs/camtrap-dp.md)",
                    {"metavar": "FILE"},
                    needed="the project, where each deployment stood; see docs/camtrap-dp.md",
                ),
                Option(
                    "--observation-threshold",
                    "the lowest confidence of an observation (default 0.2)",
                    {"type": float, "default": 0.2, "metavar": "CONFIDENCE"},
                ),
                Option(
                    "--use-file-times",
                    "pictures without a capture time take their file's modification time",
                    {"action": "store_true"},
                ),
            ),
            check=_check,
            check_walked=_check_walked,
            written_from=_written_from,
            write=_write,
        ),
    )
)
