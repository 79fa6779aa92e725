"""capture_metadata(): capture times, camera and orientation from EXIF written by these tests in
both byte orders into JPEG (APP1) and PNG (eXIf), the fallbacks between the time tags, and hostile
blocks that give no values and a warning, never an error."""

import csv
import json
import struct
import zlib

import pytest
from test_cli import cli

import velmora_engine as ve
from support import images


def tiff(entries0, exif_entries=None, little=True, ifd_count=None, exif_pointer=None):
    """A TIFF block: IFD0 with `entries0` (tag, type, count, value bytes) and, when given, an EXIF
    sub-IFD with `exif_entries`. Values longer than 4 bytes go after the IFDs."""
    e = "<" if little else ">"
    header = (b"II*\0" if little else b"MM\0*") + struct.pack(e + "I", 8)
    entries0 = list(entries0)
    exif_entries = list(exif_entries or [])
    ifd0_size = 2 + 12 * (len(entries0) + (1 if exif_entries or exif_pointer is not None else 0)) + 4
    exif_at = 8 + ifd0_size
    exif_size = 2 + 12 * len(exif_entries) + 4 if exif_entries else 0
    data_at = exif_at + exif_size
    blobs = b""

    def ifd(entries, count_override=None):
        nonlocal blobs
        out = struct.pack(e + "H", count_override if count_override is not None else len(entries))
        for tag, kind, count, value in sorted(entries):
            if len(value) <= 4:
                out += struct.pack(e + "HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                out += struct.pack(e + "HHII", tag, kind, count, data_at + len(blobs))
                blobs += value + (b"\0" if len(value) % 2 else b"")
        return out + struct.pack(e + "I", 0)

    if exif_entries or exif_pointer is not None:
        pointer = exif_at if exif_pointer is None else exif_pointer
        entries0.append((0x8769, 4, 1, struct.pack(e + "I", pointer)))
    block0 = ifd(entries0, ifd_count)
    block1 = ifd(exif_entries) if exif_entries else b""
    return header + block0 + block1 + blobs


def ascii_tag(tag, text):
    value = text.encode() + b"\0"
    return tag, 2, len(value), value


def short_tag(tag, value, little=True):
    return tag, 3, 1, struct.pack("<H" if little else ">H", value)


def camera(little=True, original="2026:06:12 21:04:05", subsec="37", offset="+02:00", orientation=6):
    ifd0 = [
        ascii_tag(0x010F, "Acme"),
        ascii_tag(0x0110, "Trail 3"),
        short_tag(0x0112, orientation, little),
        ascii_tag(0x0132, "2026:06:13 08:00:00"),
    ]
    exif = [ascii_tag(0x9004, "2026:06:12 21:04:06")]
    if original:
        exif.append(ascii_tag(0x9003, original))
    if subsec:
        exif.append(ascii_tag(0x9291, subsec))
    if offset:
        exif.append(ascii_tag(0x9011, offset))
    return tiff(ifd0, exif, little=little)


def jpeg_with(block, cut=0):
    data = images.encode(images.photo_like(64, 48, 1), "JPEG")
    segment = b"Exif\0\0" + block
    app1 = b"\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment[: len(segment) - cut]
    return data[:2] + app1 + (data[2:] if not cut else b"")


def png_with(block):
    data = images.encode(images.photo_like(64, 48, 1), "PNG")
    chunk = struct.pack(">I", len(block)) + b"eXIf" + block + struct.pack(">I", zlib.crc32(b"eXIf" + block))
    end_of_ihdr = 8 + 8 + 13 + 4
    return data[:end_of_ihdr] + chunk + data[end_of_ihdr:]


FULL = {"datetime": "2026-06-12T21:04:05.37+02:00", "make": "Acme", "model": "Trail 3", "orientation": 6}


@pytest.mark.parametrize(
    "name, data, expected",
    [
        ("little-endian JPEG", jpeg_with(camera()), FULL),
        ("big-endian JPEG", jpeg_with(camera(little=False)), FULL),
        ("PNG eXIf", png_with(camera()), FULL),
        (
            "no offset, no fraction",
            jpeg_with(camera(subsec=None, offset=None)),
            {**FULL, "datetime": "2026-06-12T21:04:05"},
        ),
        (
            "digitized when there is no original",
            jpeg_with(camera(original=None)),
            {**FULL, "datetime": "2026-06-12T21:04:06"},
        ),
        (
            "an unset clock's zeros fall back",
            jpeg_with(camera(original="0000:00:00 00:00:00")),
            {**FULL, "datetime": "2026-06-12T21:04:06"},
        ),
        *[
            (
                f"a day the calendar does not have ({when}) falls back",
                jpeg_with(camera(original=when)),
                {**FULL, "datetime": "2026-06-12T21:04:06"},
            )
            for when in ("2025:02:29 10:00:00", "2024:04:31 10:00:00", "2026:06:12 10:00:60")
        ],
        (
            "a leap day is a day",
            jpeg_with(camera(original="2024:02:29 10:00:00", subsec=None, offset=None)),
            {**FULL, "datetime": "2024-02-29T10:00:00"},
        ),
        (
            "IFD0's time last",
            jpeg_with(tiff([ascii_tag(0x0132, "2025:01:02 03:04:05")])),
            {"datetime": "2025-01-02T03:04:05", "make": None, "model": None, "orientation": None},
        ),
        (
            "no EXIF",
            images.encode(images.photo_like(64, 48, 1), "JPEG"),
            {"datetime": None, "make": None, "model": None, "orientation": None},
        ),
    ],
)
def test_capture_metadata(tmp_path, warnings_of, name, data, expected):
    path = tmp_path / "picture"
    path.write_bytes(data)
    assert ve.capture_metadata(str(path)) == expected
    assert warnings_of("velmora_engine.image") == []


NOTHING = {"datetime": None, "make": None, "model": None, "orientation": None}


@pytest.mark.parametrize(
    "name, data, problem",
    [
        (
            "an IFD of 60000 entries",
            jpeg_with(tiff([ascii_tag(0x0132, "2025:01:02 03:04:05")], ifd_count=60000)),
            "an IFD claims 60000 entries",
        ),
        (
            "an EXIF pointer past the end",
            jpeg_with(tiff([ascii_tag(0x010F, "Acme")], exif_pointer=1 << 30)),
            "an IFD offset points past the end of the EXIF block",
        ),
        ("no TIFF header", jpeg_with(b"XX*\0" + bytes(40)), "the EXIF block has no TIFF header"),
        ("a segment cut short", jpeg_with(camera(), cut=30), "the EXIF segment is cut short"),
    ],
)
def test_hostile_exif_gives_no_values_and_a_warning(tmp_path, warnings_of, make_engine, model_dir, name, data, problem):
    path = tmp_path / "hostile.jpg"
    path.write_bytes(data)
    result = ve.capture_metadata(str(path))
    if name == "an EXIF pointer past the end":
        assert result == {**NOTHING, "make": "Acme"}  # IFD0 is read; the sub-IFD is not there
    else:
        assert result == NOTHING
    assert warnings_of("velmora_engine.image") == [f"the EXIF of {path} cannot be read ({problem}); no capture time"]


def test_a_loop_and_values_out_of_bounds_are_survived(tmp_path):
    # The EXIF pointer names IFD0 itself, and a text value claims bytes past the end.
    block = bytearray(
        tiff([ascii_tag(0x010F, "Acme and a long name"), ascii_tag(0x0132, "2025:01:02 03:04:05")], exif_pointer=8)
    )
    make_offset = block.index(b"Acme") - 8
    # Point Make's value far past the end; DateTime stays readable.
    at = block.index(struct.pack("<HHI", 0x010F, 2, 21)) + 8
    block[at : at + 4] = struct.pack("<I", 1 << 20)
    assert make_offset > 0
    path = tmp_path / "loop.jpg"
    path.write_bytes(jpeg_with(bytes(block)))
    assert ve.capture_metadata(str(path)) == {**NOTHING, "datetime": "2025-01-02T03:04:05"}


def test_unreadable_files_raise(tmp_path):
    with pytest.raises(ve.VelmoraEngineError, match="^IO error: No such file or directory"):
        ve.capture_metadata(str(tmp_path / "gone.jpg"))


def detector_models(folder):
    """A model directory with the constant detector "det" (one animal per picture)."""
    import numpy as np
    from test_cli import ROWS

    from support import models
    from support.fixtures import ModelDir
    from support.manifests import DETECTOR

    ModelDir(folder).add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal"]
    )


def test_every_batch_record_carries_its_capture_time(tmp_path):
    detector_models(tmp_path / "models")
    (tmp_path / "card").mkdir()
    (tmp_path / "card" / "a.jpg").write_bytes(jpeg_with(camera()))
    (tmp_path / "card" / "b.jpg").write_bytes(images.encode(images.photo_like(64, 48, 2), "JPEG"))
    cli(
        "detect",
        "--models",
        tmp_path / "models",
        "--model",
        "det",
        tmp_path / "card",
        "--output",
        tmp_path / "o.json",
        "--quiet",
        cwd=tmp_path,
        check_code=0,
    )
    records = json.loads((tmp_path / "o.json").read_text())["images"]
    assert [(r["file"], r["datetime"], r["width"], r["height"]) for r in records] == [
        ("a.jpg", "2026-06-12T21:04:05.37+02:00", 48, 64),  # its Orientation 6 turns it a quarter
        ("b.jpg", None, 64, 48),
    ]


# (folder, name, capture time or None) -> the event expected with the default gap of 60 s, and with
# --deployment-depth 1 (site1/cam1 and site1/cam2 one deployment).
SEASON = [
    ("site1/cam1", "a.jpg", "2026:06:12 10:00:00", "site1/cam1#1", "site1#1"),
    ("site1/cam1", "b.jpg", "2026:06:12 10:00:30", "site1/cam1#1", "site1#1"),
    ("site1/cam1", "c.jpg", "2026:06:12 10:01:30", "site1/cam1#1", "site1#1"),  # 60 s: still the burst
    ("site1/cam1", "d.jpg", "2026:06:12 10:02:31", "site1/cam1#2", "site1#2"),  # 61 s: a new event
    ("site1/cam1", "e.jpg", "2026:06:12 10:02:40", "site1/cam1#2", "site1#2"),
    ("site1/cam1", "f.jpg", None, "site1/cam1#3", "site1#4"),  # no time: its own event
    ("site1/cam2", "g.jpg", "2026:06:12 10:01:00", "site1/cam2#1", "site1#1"),  # between b and c at depth 1
    ("site2", "h.jpg", "2026:06:12 09:00:00", "site2#1", "site2#1"),
    ("site1/cam2", "i.jpg", "2026:06:12 10:30:00", "site1/cam2#2", "site1#3"),
]


def write_season(card):
    for folder, name, when, _, _ in SEASON:
        (card / folder).mkdir(parents=True, exist_ok=True)
        data = (
            jpeg_with(camera(original=when, subsec=None, offset=None))
            if when
            else images.encode(images.photo_like(64, 48, 2), "JPEG")
        )
        (card / folder / name).write_bytes(data)


@pytest.mark.parametrize("depth", [None, 1])
def test_deployments_and_events(tmp_path, depth):
    detector_models(tmp_path / "models")
    write_season(tmp_path / "card")
    extra = ["--deployment-depth", str(depth)] if depth else []
    cli(
        "detect",
        "--models",
        tmp_path / "models",
        "--model",
        "det",
        tmp_path / "card",
        "--output",
        tmp_path / "o.json",
        "--quiet",
        *extra,
        cwd=tmp_path,
        check_code=0,
    )
    records = {r["file"]: r for r in json.loads((tmp_path / "o.json").read_text())["images"]}
    for folder, name, _, event, event_at_depth in SEASON:
        record = records[f"{folder}/{name}"]
        assert record["deployment"] == (folder if depth is None else folder.split("/")[0])
        assert record["event"] == (event if depth is None else event_at_depth), record


def test_the_csv_carries_the_capture_time_deployment_event_and_size_of_the_batch_json(tmp_path):
    """The same columns whole, from shards joined by merge, and converted from the batch JSON."""
    detector_models(tmp_path / "models")
    write_season(tmp_path / "card")
    (tmp_path / "card" / "site2" / "broken.jpg").write_text("no picture")

    def run(output, *extra):
        args = ["detect", "--models", tmp_path / "models", "--model", "det", tmp_path / "card", "--quiet"]
        cli(*args, "--output", tmp_path / output, *extra, cwd=tmp_path, check_code=0)
        return tmp_path / output

    records = json.loads(run("o.json").read_text())["images"]
    table = run("o.csv", "--format", "csv")
    with open(table, newline="") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0])[-5:] == ["datetime", "deployment", "event", "width", "height"]
    for record in records:
        mine = [r for r in rows if r["file"] == record["file"]]
        expected = [record.get(k) for k in ("datetime", "deployment", "event", "width", "height")]
        assert mine and all(
            [r["datetime"], r["deployment"], r["event"], r["width"], r["height"]]
            == ["" if v is None else str(v) for v in expected]
            for r in mine
        ), (record, mine)
    assert {r["event"] for r in rows} >= {"site1/cam1#2", "site1/cam2#2"}  # timed events, not one per picture
    failed = [r for r in rows if r["status"] == "failed"]
    assert [(r["file"], r["deployment"], r["event"]) for r in failed] == [("site2/broken.jpg", "site2", "")]
    parts = [run(f"part{k}.csv", "--format", "csv", "--shard", f"{k}/2") for k in (1, 2)]
    cli("merge", "--format", "csv", *parts, "--output", tmp_path / "merged.csv", cwd=tmp_path, check_code=0)
    assert (tmp_path / "merged.csv").read_text() == table.read_text()
    cli("convert", tmp_path / "o.json", "--format", "csv", "--output", tmp_path / "c.csv", cwd=tmp_path, check_code=0)
    assert (tmp_path / "c.csv").read_text() == table.read_text()
