"""Documents of the shards of one run joined into one: which shards are given and which missing,
whether they are parts of one run, and the run information of the whole."""

import datetime
import json
from pathlib import Path
from typing import Any

from ..events import Events, sort_key
from .atomic import atomic_output
from .json_stream import Spool, write_json_object
from .names import by_number
from .registry import FormatError


def merge_json(
    parts: list[Path], output: Path, records_key: str, category_keys: tuple[str, ...], allow_partial: bool = False
) -> list[str]:
    """Shards' JSON documents into one: their records in order of file name, their categories
    joined, the first shard's run information with the completion time of the last shard (see
    `merged_info`). Returns the shards missing (see `shard_set`)."""
    loaded = [read_json(part, records_key) for part in parts]
    missing = shard_set(parts, loaded, allow_partial)
    same_run(parts, loaded, records_key, "file")
    merged = dict(loaded[0])
    merged["info"] = merged_info(loaded, missing)
    for key in category_keys:
        if any(key in d for d in loaded):
            combined: dict = {}
            for d in loaded:
                combined.update(d.get(key, {}))
            merged[key] = by_number(combined)
    joined = sorted((r for d in loaded for r in d[records_key]), key=lambda r: r["file"])
    gap_s = merged.get("info", {}).get("event_gap_s")
    if gap_s is not None:
        # A shard saw only its share of each deployment: the events are formed again over the whole.
        timed = sorted(
            (r for r in joined if r.get("detections") is not None and "event" in r),
            key=lambda r: sort_key(r["deployment"], r.get("datetime")),
        )
        events = Events(gap_s)
        for r in timed:
            r["event"] = events.event_of(r["deployment"], r.get("datetime"))
    records = Spool(output.parent)
    try:
        for record in joined:
            records.add(record)
        merged.pop(records_key)
        with atomic_output(output) as out:
            write_json_object(out, [*merged.items(), (records_key, records)])
    finally:
        records.close()
    return missing


def shard_set(parts: list[Path], loaded: list[dict], allow_partial: bool) -> list[str]:
    """The shards missing from `parts` ("K/N"), each part being a shard of one run (the same run
    id and N) given once. A set with shards missing is refused unless `allow_partial`. Documents
    that name no shard (whole runs, or written before shards were recorded) join as they are."""
    infos = [d.get("info") if isinstance(d.get("info"), dict) else {} for d in loaded]
    named = [(part, info) for part, info in zip(parts, infos) if info.get("shard") is not None]
    if not named:
        return []
    first_part, first = named[0]
    if len(named) < len(parts):
        whole = next(part for part, info in zip(parts, infos) if info.get("shard") is None)
        raise FormatError(
            f"{whole} is not a shard of the same run as {first_part} (it records no shard, {first_part} "
            f"is shard {first['shard']}); shards join only with the others of their run"
        )
    given: dict[int, Path] = {}
    count = None
    for part, info in named:
        k, n = _shard_of(part, info["shard"])
        if info.get("run_id") != first.get("run_id") or (count is not None and n != count):
            raise FormatError(
                f"{part} is not a shard of the same run as {first_part} (shard {info['shard']} of run "
                f"{info.get('run_id')}, {first_part} is shard {first['shard']} of run {first.get('run_id')}); "
                "shards join only with the others of their run"
            )
        count = n
        if k in given:
            raise FormatError(f"shard {k}/{n} is in more than one part ({given[k]} and {part}); give each shard once")
        given[k] = part
    missing = [f"{k}/{count}" for k in range(1, count + 1) if k not in given]
    if missing and not allow_partial:
        raise FormatError(
            f"{missing_text(missing)}: the run has {count} shards and {len(given)} are given; merge every "
            "shard of the run, or pass --allow-partial to merge these alone"
        )
    return missing


def missing_text(missing: list[str]) -> str:
    return f"shard {missing[0]} is missing" if len(missing) == 1 else f"shards {', '.join(missing)} are missing"


def _shard_of(part: Path, shard: Any) -> tuple[int, int]:
    from ..inputs import InputError, parse_shard

    try:
        if isinstance(shard, str):
            return parse_shard(shard)
    except InputError:
        pass
    raise FormatError(f"{part} names a shard that this tool does not write ({shard!r})")


def merged_info(loaded: list[dict], missing: list[str]) -> dict:
    """The run information of shards joined (the same but for the time and the shard): no longer a
    shard's, with the shards missing if any, and the time the last of them was completed: the
    run's results were complete only then."""
    info = dict(loaded[0].get("info", {}))
    merged = {k: v for k, v in info.items() if k not in ("shard", "missing_shards")}
    if missing:
        merged["missing_shards"] = missing
    inference = merged.get("inference")
    if isinstance(inference, dict) and "sessions" in inference:
        # Shards may run with other sessions (they do not change the results); a figure that not
        # every shard ran with is left out.
        if any(d.get("info", {}).get("inference", {}).get("sessions") != inference["sessions"] for d in loaded):
            merged["inference"] = {k: v for k, v in inference.items() if k != "sessions"}
    latest = None
    for document in loaded:
        text = document.get("info", {}).get("detection_completion_time")
        try:
            when = datetime.datetime.fromisoformat(text)
        except (TypeError, ValueError):
            continue
        if when.tzinfo is None:
            when = when.replace(tzinfo=datetime.timezone.utc)
        if latest is None or when > latest[0]:
            latest = when, text
    if latest is not None:
        merged["detection_completion_time"] = latest[1]
    return merged


def same_run(parts: list[Path], loaded: list[dict], records_key: str, name_key: str) -> None:
    """Shards join only when they are parts of one run: the same run information (but for the
    time), and no file twice."""

    def run_of(document: dict) -> dict:
        # The shards' parts differ (checked by `shard_set`); so may the files that each shard's walk
        # left out, should files have been added to the inputs between them.
        ignored = ("detection_completion_time", "shard", "skipped_files")
        info = {k: v for k, v in document.get("info", {}).items() if k not in ignored}
        if isinstance(info.get("inference"), dict):  # the sessions change how fast, not what
            info["inference"] = {k: v for k, v in info["inference"].items() if k != "sessions"}
        return info

    first = run_of(loaded[0])
    for part, document in zip(parts[1:], loaded[1:]):
        other = run_of(document)
        if other != first:
            differing = sorted(k for k in set(first) | set(other) if first.get(k) != other.get(k))
            raise FormatError(
                f"{part} is not a shard of the same run as {parts[0]} (its {', '.join(differing)} "
                "differ); shards join only with the others of their run"
            )
    seen: set = set()
    for part, document in zip(parts, loaded):
        for record in document[records_key]:
            if record.get(name_key) in seen:
                raise FormatError(
                    f"{record.get(name_key)} is in more than one part (again in {part}); give each shard once"
                )
            seen.add(record.get(name_key))


def read_json(part: Path, records_key: str) -> dict:
    try:
        document = json.loads(Path(part).read_text(encoding="utf-8"))
    except (OSError, UnicodeError, json.JSONDecodeError) as error:
        raise FormatError(f"cannot read {part}: {error}") from None
    if not isinstance(document, dict) or not isinstance(document.get(records_key), list):
        raise FormatError(
            f'{part} is not a document of this format (no "{records_key}" list); merge reads '
            "--format megadet unless told otherwise (--format json for sound, coco, csv, raven)"
        )
    return document
