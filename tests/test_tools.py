"""The result tools: hashing and model verification, day/night, the summary, the export documents
and the rendering of results."""

import csv
import hashlib
import io
import json
import logging
import os
import stat
import threading

import numpy as np
import pytest
from PIL import Image

import velmora_engine as ve
from support import images, models
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, HEATMAP, render, variant
from velmora_engine import VelmoraEngineError


def rows(*detections):
    """yolo_e2e rows [x1, y1, x2, y2, score, class] in the pixels of a 640 x 640 input; without
    detections, one row of score 0, which the threshold of the tests drops."""
    return np.array([list(detections) or [[0, 0, 64, 64, 0.0, 0]]], np.float32).reshape(1, -1, 6)


@pytest.fixture
def detect(make_engine, model_dir, tmp_path):
    """Runs a constant yolo_e2e detector (labels animal, person, deer) on a 640 x 640 picture."""
    made = {}

    def run(*detections, name="pic.png", size=(640, 640), labels=("animal", "person", "deer")):
        key = len(made)
        model_dir.add(
            f"m{key}",
            variant(DETECTOR, {"model.id": f"m{key}"}),
            models.constant_outputs([rows(*detections)], (640, 640)),
            labels=list(labels),
        )
        if "engine" not in made:
            made["engine"] = make_engine(model_dir.root)
        path = str(images.write(tmp_path / name, np.full((size[1], size[0], 3), 90, np.uint8)))
        made[key] = True
        return path, made["engine"].detect([path], f"m{key}", threshold=0.01)[0]

    return run


class TestHashing:
    @pytest.mark.parametrize("size", [0, 65536, 65537, 5_000_001])
    def test_standard_digests(self, tmp_path, size):
        data = np.random.default_rng(size).integers(0, 256, size, np.uint8).tobytes()
        path = tmp_path / "f.bin"
        path.write_bytes(data)
        assert ve.hash_file(str(path)) == hashlib.sha256(data).hexdigest()

    def test_missing_file(self, tmp_path):
        with pytest.raises(VelmoraEngineError, match=r"^IO error: No such file or directory \(os error 2\)$"):
            ve.hash_file(str(tmp_path / "absent"))

    @pytest.mark.parametrize("kind, make", [("a FIFO", os.mkfifo), ("a folder", os.mkdir)])
    def test_what_is_not_a_regular_file_is_refused_by_its_type_without_blocking(self, tmp_path, kind, make):
        make(tmp_path / "input")
        with pytest.raises(VelmoraEngineError, match=rf"^IO error: not a regular file \(it is {kind}\)$"):
            ve.hash_file(str(tmp_path / "input"))


class TestVerifyModel:
    @pytest.fixture
    def model(self, model_dir):
        folder = model_dir.add("m", variant(DETECTOR, {"model.id": "m"}), models.constant_outputs([rows()], (640, 640)))
        data = (folder / "model.onnx").read_bytes()
        return model_dir, folder, len(data), hashlib.sha256(data).hexdigest()

    def write(self, folder, **model_fields):
        (folder / "manifest.toml").write_text(
            render(variant(DETECTOR, {"model.id": "m", **{f"model.{k}": v for k, v in model_fields.items()}}))
        )

    def test_statuses(self, model, make_engine):
        model_dir, folder, size, digest = model
        root = str(model_dir.root)
        assert ve.verify_model(root, "m") == {"status": "no_checksum"}
        self.write(folder, onnx_size_bytes=size)
        assert ve.verify_model(root, "m") == {"status": "ok"}
        self.write(folder, onnx_size_bytes=size + 1, onnx_sha256=digest)
        assert ve.verify_model(root, "m") == {"status": "size_mismatch", "expected_size": size + 1, "actual_size": size}
        self.write(folder, onnx_sha256=digest.upper())
        result = ve.verify_model(root, "m")
        assert result == {"status": "checksum_mismatch", "expected_hash": digest.upper(), "actual_hash": digest}
        assert list(result) == ["status", "expected_hash", "actual_hash"]
        self.write(folder, onnx_sha256=digest)
        assert make_engine(model_dir.root).verify_model("m") == {"status": "ok"}

    def test_errors(self, model):
        model_dir, folder, size, digest = model
        with pytest.raises(VelmoraEngineError, match="^Path traversal or absolute path rejected: model_id: parent"):
            ve.verify_model(str(model_dir.root), "../x")
        self.write(folder, onnx_sha256=digest)
        (folder / "model.onnx").unlink()
        with pytest.raises(VelmoraEngineError, match=r"^IO error: No such file or directory"):
            ve.verify_model(str(model_dir.root), "m")


class TestDayNight:
    @pytest.mark.parametrize(
        "rgb, classification, mean",
        [
            ((0, 0, 0), "night", 0.0),
            ((85, 85, 85), "night", 85.0),
            ((86, 86, 86), "day", 86.0),
            ((255, 0, 0), "night", float(np.float32(0.2126 * 255))),
            ((0, 255, 0), "day", float(np.float32(0.7152 * 255))),
        ],
    )
    def test_mean_luminance(self, tmp_path, rgb, classification, mean):
        path = images.write(tmp_path / "p.png", np.full((20, 30, 3), rgb, np.uint8))
        assert ve.day_night(str(path)) == {"classification": classification, "mean_brightness": mean}

    def test_samples_every_eighth_pixel(self, tmp_path):
        pixels = np.zeros((9, 9, 3), np.uint8)
        for y, x in [(0, 0), (0, 8), (8, 0), (8, 8)]:
            pixels[y, x] = 200
        pixels[4, 4] = 255  # not sampled
        assert ve.day_night(str(images.write(tmp_path / "p.png", pixels)))["mean_brightness"] == pytest.approx(200.0)

    def test_unreadable_and_undecodable(self, tmp_path, make_engine):
        with pytest.raises(VelmoraEngineError, match=f"^failed to read '{tmp_path}/absent.jpg': No such file"):
            ve.day_night(str(tmp_path / "absent.jpg"))
        (tmp_path / "t.jpg").write_text("text")
        with pytest.raises(VelmoraEngineError, match="^Failed to decode image: The image format could not be"):
            make_engine(tmp_path).day_night(str(tmp_path / "t.jpg"))


class TestSummarize:
    def test_counts_and_statistics(self, detect):
        _, empty = detect()
        _, two = detect([0, 0, 64, 64, 0.5, 2], [100, 100, 300, 300, 0.25, 2])
        _, other = detect([0, 0, 64, 64, 0.75, 0])
        summary = ve.summarize([empty, two, other])
        assert list(summary) == [
            "total_images",
            "images_with_detections",
            "empty_images",
            "total_detections",
            "confidence_min",
            "confidence_max",
            "confidence_mean",
            "per_category",
        ]
        assert summary["total_images"] == 3 and summary["images_with_detections"] == 2
        assert summary["empty_images"] == 1 and summary["total_detections"] == 3
        assert (summary["confidence_min"], summary["confidence_max"], summary["confidence_mean"]) == (0.25, 0.75, 0.5)
        assert summary["per_category"]["deer"] == {
            "count": 2,
            "confidence_mean": 0.375,
            "confidence_min": 0.25,
            "confidence_max": 0.5,
        }

    def test_refusals(self):
        assert ve.summarize([])["per_category"] == {}
        with pytest.raises(TypeError):
            ve.summarize("abc")
        with pytest.raises(TypeError):
            ve.summarize([1])


class TestExport:
    def test_megadet_document_byte_for_byte(self, detect):
        path, result = detect([0, 0, 320, 640, 0.9, 1], [160, 0, 640, 160, 1.0, 0])
        text = ve.export_results([(path, result)], "megadet", model_id="md")
        expected = (
            '{\n  "detection_categories": {\n    "1": "animal",\n    "2": "person",\n    "3": "vehicle"\n  },\n'
            '  "images": [\n    {\n      "detections": [\n'
            '        {\n          "bbox": [\n            0.25,\n            0.0,\n            0.75,\n'
            '            0.25\n          ],\n          "category": "1",\n          "conf": 1.0\n        },\n'
            '        {\n          "bbox": [\n            0.0,\n            0.0,\n            0.5,\n'
            '            1.0\n          ],\n          "category": "2",\n          "conf": 0.8999999761581421\n'
            "        }\n      ],\n"
            f'      "file": {json.dumps(path)},\n      "max_detection_conf": 1.0\n    }}\n  ],\n'
            '  "info": {\n    "detector": "md",\n    "format_version": "1.5"\n  }\n}'
        )
        assert text == expected
        assert json.loads(text)["images"][0]["detections"][1]["conf"] == pytest.approx(0.9)

    def test_coco_boxes_categories_and_collisions(self, detect, capfd):
        path, result = detect([160, 0, 240, 64, 0.5, 2], [0, 0, 64, 64, 0.25, 2])
        text = ve.export_results([(path, result), (path, result)], "coco")
        document = json.loads(text)
        assert [a["id"] for a in document["annotations"]] == [1, 2, 3, 4]
        assert [a["image_id"] for a in document["annotations"]] == [1, 1, 2, 2]
        assert document["annotations"][0]["bbox"] == [160.0, 0.0, 80.0, 64.0]
        assert document["annotations"][0]["area"] == 5120.0
        assert document["categories"] == [{"id": 2, "name": "deer"}]
        assert document["images"][0] == {"file_name": path, "height": 640, "id": 1, "width": 640}
        assert capfd.readouterr().err == ""

    def test_csv_quoting_and_fixed_numbers(self, detect, tmp_path):
        path, result = detect([0, 0, 576, 640, 0.9, 0], name="a,b.png", labels=('say "hi"',))
        text = ve.export_results([(path, result)], "csv")
        assert text == (
            "file,label,confidence,x_min,y_min,x_max,y_max\n"
            f'"{path}","say ""hi""",0.900000,0.000000,0.000000,0.900000,1.000000\n'
        )
        assert list(csv.reader(io.StringIO(text)))[1][:2] == [path, 'say "hi"']

    def test_arguments_and_the_output_file(self, detect, tmp_path):
        path, result = detect([0, 0, 64, 64, 0.5, 0])
        with pytest.raises(
            VelmoraEngineError, match="^unsupported export format 'CSV' — expected 'megadet', 'coco', or 'csv'$"
        ):
            ve.export_results([], "CSV")
        with pytest.raises(VelmoraEngineError, match="^model_id is required for megadet format$"):
            ve.export_results([(path, result)], "megadet")
        with pytest.raises(VelmoraEngineError, match="^export\\(\\) supports DetectResult and PipelineResult only"):
            ve.export_results([(path, result), (path, 3)], "megadet")
        out = tmp_path / "out.csv"
        assert ve.export_results([(path, result)], "csv", output=str(out)) == out.read_text()
        assert [p.name for p in tmp_path.iterdir() if "tmp" in p.name] == []
        with pytest.raises(VelmoraEngineError, match=f"^failed to write export to '{tmp_path}/no/out.csv': No such"):
            ve.export_results([], "csv", output=str(tmp_path / "no" / "out.csv"))


class TestNamesInExports:
    # Bytes of names, each written valid UTF-8 by the same rule as the command-line tool's documents.
    NAMES = [
        b"plain.jpg",
        b"caf\xc3\xa9.jpg",
        b"caf\xe9.jpg",
        b"100%41.jpg",
        b"100% sure.jpg",
        b"\xed\xa0\x80x.jpg",
        b"\xe2\x82.jpg",
        b"\xff%zz.jpg",
    ]

    @pytest.mark.parametrize("format_name", ["megadet", "coco", "csv"])
    def test_every_name_is_utf8_and_reverses(self, detect, format_name):
        from velmora_engine import documents

        path, result = detect([0, 0, 64, 64, 0.5, 0])
        items = [(os.fsdecode(name), result) for name in self.NAMES]
        text = ve.export_results(items, format_name, model_id="md")
        text.encode("utf-8")  # raises on a lone surrogate
        if format_name == "csv":
            written = [row[0] for row in csv.reader(io.StringIO(text))][1:]
        else:
            document = json.loads(text)
            written = [i["file"] if format_name == "megadet" else i["file_name"] for i in document["images"]]
        assert written == [documents.document_name(os.fsdecode(name)) for name in self.NAMES]
        assert [documents.original_name(w) for w in written] == self.NAMES


class TestWritingWhereTheCallerPoints:
    """export_results(output=...) writes into what the path names: through a symbolic link, keeping
    an existing file's mode, giving a new one the umask's, and straight into a device or a FIFO."""

    @pytest.fixture
    def export(self, detect):
        path, result = detect([0, 0, 64, 64, 0.5, 0])
        return lambda output: ve.export_results([(path, result)], "csv", output=str(output))

    def test_through_a_symbolic_link(self, export, tmp_path):
        (tmp_path / "real").mkdir()
        target = tmp_path / "real" / "season.csv"
        target.write_text("old")
        (tmp_path / "link.csv").symlink_to(target)
        (tmp_path / "dangling.csv").symlink_to(tmp_path / "real" / "new.csv")
        text = export(tmp_path / "link.csv")
        assert (tmp_path / "link.csv").is_symlink() and target.read_text() == text
        export(tmp_path / "dangling.csv")
        assert (tmp_path / "dangling.csv").is_symlink() and (tmp_path / "real" / "new.csv").read_text() == text
        assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["new.csv", "season.csv"]

    def test_modes_of_existing_and_new_files(self, export, tmp_path):
        private = tmp_path / "private.csv"
        private.write_text("old")
        private.chmod(0o600)
        export(private)
        assert private.stat().st_mode & 0o777 == 0o600
        old = os.umask(0o027)
        try:
            export(tmp_path / "new.csv")
        finally:
            os.umask(old)
        assert (tmp_path / "new.csv").stat().st_mode & 0o777 == 0o640

    def test_devices_and_fifos_are_written_not_replaced(self, export, tmp_path):
        export("/dev/null")
        assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo).read()))
        reader.start()
        text = export(fifo)
        reader.join(timeout=30)
        assert received == [text] and stat.S_ISFIFO(os.stat(fifo).st_mode)


def decode(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


class TestVisualize:
    def test_whole_picture_box_is_the_two_outer_pixels(self, detect):
        path, result = detect([0, 0, 640, 640, 0.9, 0], size=(40, 30))
        picture = decode(ve.visualize([(path, result)])[0])
        green = (picture == [0, 255, 0, 255]).all(axis=2)
        expected = np.zeros((30, 40), bool)
        expected[:2, :] = expected[-2:, :] = expected[:, :2] = expected[:, -2:] = True
        assert (green == expected).all()

    def test_colours_labels_and_formats(self, detect, tmp_path):
        path, result = detect([128, 320, 512, 576, 0.93, 1], size=(100, 100), name="photo.JPG")
        plain = ve.visualize([(path, result)])[0]
        labelled = ve.visualize([(path, result)], show_labels=True)[0]
        assert plain[:3] == b"\xff\xd8\xff"  # JPEG by the extension, whatever its case
        png_path, png_result = detect([128, 320, 512, 576, 0.93, 1], size=(100, 100), name="photo.png")
        picture = decode(ve.visualize([(png_path, png_result)], show_labels=True)[0])
        assert (picture[50, 20:80] == [255, 0, 0, 255]).all()  # person: red top edge at y0 = 50
        above = picture[36:48, 20:80, :3]
        assert (above != 90).any()  # the label stands above the box
        assert labelled != plain

    def test_label_goes_inside_a_box_at_the_top_edge(self, detect):
        path, result = detect([0, 0, 640, 640, 0.5, 2], size=(120, 60))
        picture = decode(ve.visualize([(path, result)], show_labels=True)[0])
        inside = picture[3:16, 3:60, :3]
        assert ((inside == [255, 255, 0]).all(axis=2) | (inside != 90).any(axis=2)).any()

    def test_dots_for_point_detectors(self, make_engine, model_dir, tmp_path):
        model_dir.add(
            "pts",
            variant(
                HEATMAP,
                {
                    "preprocessing.input_size": [32, 32],
                    "inference.tile_size": [32, 32],
                    "inference.tile_overlap": 0,
                    "postprocessing.point_to_box_half_size": 4,
                },
            ),
            models.heatmap_from_input((32, 32), with_cls=False),
            labels=["animal"],
        )
        pixels = np.zeros((32, 32, 3), np.uint8)
        pixels[16, 16, 0] = 200
        path = str(images.write(tmp_path / "o.png", pixels))
        result = make_engine(model_dir.root).detect([path], "pts")[0]
        picture = decode(ve.visualize([(path, result)], show_labels=True)[0])
        green = (picture == [0, 255, 0, 255]).all(axis=2)
        assert green.sum() == 49  # a disc of radius 4: 49 pixels, no outline, no label
        assert green[16, 12:21].all() and green[12:21, 16].all()

    def test_files_keep_their_folders_below_the_common_base(self, detect, tmp_path):
        a_path, a = detect([0, 0, 64, 64, 0.5, 0], name="a.png")
        b_path, b = detect([0, 0, 64, 64, 0.5, 0], name="b.png")
        os.makedirs(tmp_path / "d" / "x"), os.makedirs(tmp_path / "d" / "y")
        os.replace(a_path, tmp_path / "d" / "x" / "a.jpg")
        os.replace(b_path, tmp_path / "d" / "y" / "b.png")
        out = tmp_path / "out"
        ve.visualize([(str(tmp_path / "d/x/a.jpg"), a), (str(tmp_path / "d/y/b.png"), b)], output_dir=str(out))
        assert sorted(str(p.relative_to(out)) for p in out.rglob("*.*")) == ["x/a_viz.jpg", "y/b_viz.png"]

    def test_a_review_drawing_keeps_only_confident_detections(self, detect):
        path, result = detect([0, 0, 320, 320, 0.9, 0], [320, 320, 640, 640, 0.1, 0])
        kept = ve._velmora_engine_core._keep_confident(result, 0.5)
        assert [round(d.confidence, 3) for d in kept.detections] == [0.9]
        assert len(result.detections) == 2 and kept.image_size == result.image_size
        assert ve.visualize([(path, kept)]) != ve.visualize([(path, result)])
        with pytest.raises(TypeError, match="must be a DetectResult or PipelineResult"):
            ve._velmora_engine_core._keep_confident("x", 0.5)

    def test_items_that_would_share_a_drawing_get_distinct_names(self, detect, tmp_path, warnings_of):
        path, result = detect([0, 0, 64, 64, 0.5, 0], name="a.jpg")
        os.replace(path, tmp_path / "a.jpg")
        (tmp_path / "a.jpeg").write_bytes((tmp_path / "a.jpg").read_bytes())
        (tmp_path / "sub").mkdir()
        (tmp_path / "sub" / "a.jpg").write_bytes((tmp_path / "a.jpg").read_bytes())
        items = [(str(tmp_path / name), result) for name in ("a.jpg", "a.jpeg", "sub/../a.jpg", "sub/a.jpg")]
        out = tmp_path / "out"
        ve.visualize(items, output_dir=str(out))
        assert sorted(str(p.relative_to(out)) for p in out.rglob("*_viz.*")) == [
            "a_2_viz.jpg",
            "a_3_viz.jpg",
            "a_viz.jpg",
            "sub/a_viz.jpg",
        ]
        assert warnings_of() == [
            f"the visualization of {tmp_path}/a.jpeg would overwrite an earlier item's; written as {out}/a_2_viz.jpg",
            f"the visualization of {tmp_path}/sub/../a.jpg would overwrite an earlier item's; written as "
            f"{out}/a_3_viz.jpg",
        ]

    def test_nothing_is_written_outside_the_output_directory(self, detect, tmp_path):
        path, result = detect([0, 0, 64, 64, 0.5, 0], name="p.png")
        os.makedirs(tmp_path / "deep" / "er")
        out = tmp_path / "deep" / "er" / "out"
        climbing = os.path.relpath(path, os.getcwd())
        ve.visualize([(path, result), (climbing, result)], output_dir=str(out))
        written = [p for p in tmp_path.rglob("*_viz.*")]
        assert written and all(out in p.parents for p in written)

    def test_failures_are_counted_after_every_item(self, detect, tmp_path, caplog):
        path, result = detect([0, 0, 64, 64, 0.5, 0])
        broken = tmp_path / "broken.png"
        broken.write_text("no picture")
        out = tmp_path / "out"
        caplog.set_level(logging.WARNING)
        with pytest.raises(VelmoraEngineError, match="^1 of 3 visualization\\(s\\) failed$"):
            ve.visualize([(path, result), (str(broken), result), (path, result)], output_dir=str(out))
        assert [r.getMessage() for r in caplog.records if r.name == "velmora_engine.python"] == [
            f"visualization failed for {broken}: Failed to decode image: The image format could not be determined",
            f"the visualization of {path} would overwrite an earlier item's; written as {out}/pic_2_viz.png",
        ]
        assert (out / "pic_viz.png").exists() and (out / "pic_2_viz.png").exists()

    def test_unsupported_results_stop_at_once(self, detect):
        path, result = detect([0, 0, 64, 64, 0.5, 0])
        with pytest.raises(
            VelmoraEngineError, match="^visualize\\(\\) expects DetectResult, ClassifyResult, or PipelineResult$"
        ):
            ve.visualize([(path, result), (path, "x")])
        assert ve.visualize([]) == []


def review(path, result, threshold=0.0):
    return decode(ve._velmora_engine_core._render_review(path, result, threshold))


def label_pixels(drawing, path, result):
    """Where a review drawing differs from visualize()'s drawing without labels."""
    return (drawing != decode(ve.visualize([(path, result)])[0])).any(axis=2)


REVIEW_LABELS = ("animal", "person", "vehicle", "deer")
LABEL_HEIGHT = 18  # the font's 14 pixels from descender to ascender and 2 of padding above and below


class TestReviewDrawing:
    """The command-line tool's drawings: each label on a filled rectangle of its box's colour, the
    text in black or white, the whole label inside the picture."""

    @pytest.mark.parametrize(
        "class_id, box_colour, text_colour",
        [(0, (0, 255, 0), (0, 0, 0)), (1, (255, 0, 0), (255, 255, 255)), (2, (0, 0, 255), (255, 255, 255))]
        + [(3, (255, 255, 0), (0, 0, 0))],
    )
    def test_the_label_stands_on_a_rectangle_of_its_box_colour(self, detect, class_id, box_colour, text_colour):
        path, result = detect([200, 300, 400, 400, 0.93, class_id], labels=REVIEW_LABELS)
        drawing = review(path, result)
        rows, columns = np.nonzero(label_pixels(drawing, path, result))
        top, bottom, left, right = rows.min(), rows.max() + 1, columns.min(), columns.max() + 1
        # Above the box from its left edge, its bottom row on the outline's top row (300).
        assert (top, bottom, left) == (300 - LABEL_HEIGHT, 300, 200)
        assert right - left > 8 * len(REVIEW_LABELS[class_id])
        label = drawing[top:bottom, left:right, :3].astype(int)
        edge = np.ones(label.shape[:2], bool)
        edge[1:-1, 1:-1] = False
        assert (label[edge] == box_colour).all()  # the padding, whole
        # Every pixel is the box colour, the text colour or a mixture of the two (mix 0 to 1).
        box, text = np.array(box_colour), np.array(text_colour)
        differs = box != text
        mix = (label[..., differs] - box[differs]) / (text[differs] - box[differs])
        assert (np.ptp(mix, axis=-1) <= 1.5 / 255).all() and (label[..., ~differs] == box[~differs]).all()
        assert (mix[..., 0] > 0.8).sum() > 30  # the glyphs' stems, nearly the text colour

    @pytest.fixture
    def open_label(self, detect):
        """The label "animal 0.93" drawn in the open: above a box in the middle of the picture."""
        path, result = detect([200, 300, 400, 400, 0.93, 0])
        drawing = review(path, result)
        columns = np.nonzero(label_pixels(drawing, path, result).any(axis=0))[0]
        return drawing[300 - LABEL_HEIGHT : 300, columns.min() : columns.max() + 1]

    @pytest.mark.parametrize(
        "box, size, place",
        [
            ([600, 300, 640, 400], (640, 640), ("end", 300 - LABEL_HEIGHT)),  # moved left
            ([200, 0, 400, 100], (640, 640), (200, 0)),  # inside the box, from its top row
            ([200, 10, 400, 100], (640, 640), (200, 10)),  # too close to the top for room above
            ([630, 0, 640, 50], (640, 640), ("end", 0)),
            ([0, 0, 640, 640], (30, 30), (0, 0)),  # a picture narrower than the label: what fits
            ([600, 620, 640, 640], (640, 640), ("end", 620 - LABEL_HEIGHT)),  # the bottom-right corner
        ],
    )
    def test_the_whole_label_stays_inside_the_picture(self, detect, open_label, box, size, place):
        path, result = detect(box + [0.93, 0], size=size)
        drawing = review(path, result)
        height, width = drawing.shape[:2]
        shown = min(open_label.shape[1], width)
        left = width - shown if place[0] == "end" else place[0]
        top = place[1]
        assert (drawing[top : top + LABEL_HEIGHT, left : left + shown] == open_label[:, :shown]).all()
        elsewhere = label_pixels(drawing, path, result)
        elsewhere[top : top + LABEL_HEIGHT, left : left + shown] = False
        assert not elsewhere.any()

    def test_confident_detections_only(self, detect):
        path, result = detect([0, 0, 320, 320, 0.9, 0], [320, 320, 640, 640, 0.1, 1])
        kept = ve._velmora_engine_core._keep_confident(result, 0.5)
        drawing = review(path, result, 0.5)
        assert (drawing == review(path, kept)).all()
        assert not (drawing == review(path, result)).all()
        assert not (drawing[320:, 320:, :3] == [255, 0, 0]).all(axis=2).any()  # no person box, no label

    def test_a_classification_labels_the_top_left_corner(self, make_engine, model_dir, tmp_path):
        model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
        pixels = np.full((60, 100, 3), 40, np.uint8)
        pixels[..., 0] = 200
        path = str(images.write(tmp_path / "red.png", pixels))
        result = make_engine(model_dir.root).classify([path], "colours")[0]
        assert result.classifications[0].label == "red"
        drawing = review(path, result, 1.0)  # the threshold is about detections: the top class is drawn
        rows, columns = np.nonzero(label_pixels(drawing, path, result))
        assert rows.min() >= 0 and rows.max() < LABEL_HEIGHT and columns.min() >= 2 and columns.max() > 30
        label = drawing[:LABEL_HEIGHT, : columns.max() + 2, :3]
        assert (label[:, 0] == [255, 255, 0]).all() and (label[0] == [255, 255, 0]).all()  # yellow, no species colour
        assert (label == [0, 0, 0]).all(axis=2).any()  # black text on yellow

    def test_failures_and_refusals(self, detect, tmp_path):
        path, result = detect([0, 0, 64, 64, 0.5, 0], name="p.jpg")
        assert ve._velmora_engine_core._render_review(path, result, 0.0)[:3] == b"\xff\xd8\xff"
        missing = str(tmp_path / "gone.png")
        with pytest.raises(VelmoraEngineError, match=f"^Image file not found: {missing}$"):
            ve._velmora_engine_core._render_review(missing, result, 0.0)
        broken = tmp_path / "broken.png"
        broken.write_text("no picture")
        with pytest.raises(VelmoraEngineError, match="^Failed to decode image: "):
            ve._velmora_engine_core._render_review(str(broken), result, 0.0)
        with pytest.raises(TypeError, match="must be a DetectResult, PipelineResult or ClassifyResult"):
            ve._velmora_engine_core._render_review(path, "x", 0.0)
