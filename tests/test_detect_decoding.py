"""Detector outputs into detections, through real ONNX Runtime sessions of constant-output models.

The picture is 640 x 480 and the models take 640 x 640, so letterboxing leaves 80 rows of border
above and below: a point (x, y) of the model input maps to (x / 640, (y - 80) / 480).
"""

import gc

import numpy as np
import pytest

from support import images, models
from support.manifests import DETECTOR, HEATMAP, variant
from velmora_engine import PyEngine, VelmoraEngineError

LABELS = ["animal", "person", "vehicle"]


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    return str(images.write(tmp_path_factory.mktemp("pictures") / "photo.jpg", images.photo_like(640, 480)))


@pytest.fixture
def run(model_dir, picture, warnings_of):
    """run(outputs, manifest) -> list of detections, or the error text of the one file."""

    def run_model(outputs, sections=DETECTOR, labels=LABELS, output_dims=None, **kwargs):
        model = models.constant_outputs(outputs, (640, 640), output_dims=output_dims)
        model_dir.add("m", sections, model, labels=labels)
        engine = PyEngine("cpu", str(model_dir.root))
        try:
            return engine.detect([picture], "m", **kwargs)[0].detections
        except VelmoraEngineError as error:
            skips = [w for w in warnings_of() if w.startswith("skipping ")]
            if str(error) == "All files failed processing." and skips:
                return skips[-1].split(": ", 1)[1]
            return str(error)
        finally:
            del engine
            gc.collect()

    return run_model


def box(d):
    return tuple(round(v, 5) for v in (d.bbox.x_min, d.bbox.y_min, d.bbox.x_max, d.bbox.y_max))


ORT = "ONNX Runtime error: "


class TestYoloE2e:
    def test_rows_are_mapped_back_sorted_and_labelled(self, run):
        rows = [
            [64, 200, 320, 440, 0.5, 0],
            [0, 80, 640, 560, 0.9, 1],
            [10, 100, 20, 110, 0.1, 2],
            [100, 100, 200, 200, 0.5, 7],
        ]
        found = run([[rows]])
        assert [(d.label, d.label_id, round(d.confidence, 6)) for d in found] == [
            ("person", 1, 0.9),
            ("animal", 0, 0.5),
            ("unknown_7", 7, 0.5),
        ]
        assert box(found[0]) == (0.0, 0.0, 1.0, 1.0)
        assert box(found[1]) == (0.1, 0.25, 0.5, 0.75)

    def test_two_and_three_dimensional_outputs_agree(self, run):
        rows = [[64, 200, 320, 440, 0.5, 0], [0, 80, 640, 560, 0.9, 1]]
        three = [(d.label, box(d)) for d in run([[rows]])]
        two = run([rows])
        assert [(d.label, box(d)) for d in two] == three

    @pytest.mark.parametrize(
        "row, threshold, expected",
        [
            ([64, 200, 320, 440, 0.3, 0], 0.3, 1),  # a score equal to the threshold is kept
            ([64, 200, 320, 440, 0.3, 0], None, 1),  # default 0.2
            ([64, 200, 320, 440, 0.19, 0], None, 0),
            ([0, 0, 640, 60, 0.5, 0], 0.6, 0),  # below threshold: never checked
            ([64, 200, 320, 440, 0.5, 2.9], None, "vehicle"),  # class truncated toward zero
        ],
    )
    def test_threshold_and_class_rules(self, run, row, threshold, expected):
        found = run([[row]], threshold=threshold)
        if isinstance(expected, str):
            assert [d.label for d in found] == [expected]
        else:
            assert len(found) == expected

    @pytest.mark.parametrize(
        "rows, message",
        [
            ([[64, 200, 320, 440, 1.0000001, 0]], "yolo_e2e output contains scores outside [0.0, 1.0]"),
            ([[64, 200, 320, 440, -0.1, 0]], "yolo_e2e output contains scores outside [0.0, 1.0]"),
            (
                [[64, 200, 320, 440, 0.5, 0], [float("nan"), 0, 1, 1, 0.0, 0]],
                "yolo_e2e output contains non-finite values",
            ),
            ([[64, 200, 320, float("inf"), 0.5, 0]], "yolo_e2e output contains non-finite values"),
            ([[300, 200, 100, 440, 0.5, 0]], "yolo_e2e output contains degenerate normalized boxes"),  # x out of order
            ([[64, 300, 320, 300, 0.5, 0]], "yolo_e2e output contains degenerate normalized boxes"),  # no height
            ([[64, 200, 320, 440, 0.5, -0.5]], "yolo_e2e class_id must be non-negative, got -0.5"),
        ],
    )
    def test_malformed_rows_fail_the_picture(self, run, rows, message):
        assert run([[rows]]) == ORT + message

    def test_empty_output_gives_no_detections(self, run):
        assert run([np.zeros((1, 0, 6))], output_dims=[[1, "n", 6]]) == []

    def test_wrong_column_count_at_run_time(self, run):
        assert (
            run([np.full((1, 2, 7), 0.5)], output_dims=[[1, "n", "c"]])
            == ORT + "yolo_e2e expects exactly [N, 6], got 7 columns"
        )

    @pytest.mark.parametrize("threshold", [1.5, -0.1, float("nan"), float("inf")])
    def test_bad_threshold_fails_before_the_picture_is_read(self, make_engine, model_dir, warnings_of, threshold):
        model_dir.add("m", DETECTOR, models.constant_outputs([np.zeros((1, 1, 6))], (640, 640)))
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError, match="All files failed processing."):
            engine.detect(["/does/not/exist.jpg"], "m", threshold=threshold)
        text = f"{threshold:g}".replace("nan", "NaN")
        assert warnings_of()[0] == (
            "skipping /does/not/exist.jpg: ONNX Runtime error: confidence threshold must be "
            f"finite and in [0.0, 1.0], got {text}"
        )

    @pytest.mark.parametrize("limit, count", [(0, 0), (1, 1), (2, 2), (10, 2)])
    def test_max_detections(self, run, limit, count):
        rows = [[64, 200, 320, 440, 0.5, 0], [0, 80, 640, 560, 0.9, 1]]
        found = run([[rows]], max_detections=limit)
        assert len(found) == count
        if count:
            assert found[0].confidence == pytest.approx(0.9)


MEGADET = variant(DETECTOR, {"postprocessing.method": "megadet_v5a"})


def f32_iou(a, b):
    """IoU of two megadet rows as the decoder computes it, in single precision."""
    f = np.float32

    def corners(row):
        cx, cy, w, h = (f(v) for v in row[:4])
        x1, y1, x2, y2 = cx - w * f(0.5), cy - h * f(0.5), cx + w * f(0.5), cy + h * f(0.5)
        mx = lambda x: min(max(((x - f(0)) / f(1)) / f(640), f(0)), f(1))
        my = lambda y: min(max(((y - f(80)) / f(1)) / f(480), f(0)), f(1))
        return mx(x1), my(y1), mx(x2), my(y2)

    ax1, ay1, ax2, ay2 = corners(a)
    bx1, by1, bx2, by2 = corners(b)
    area_a = max(f(0), ax2 - ax1) * max(f(0), ay2 - ay1)
    area_b = max(f(0), bx2 - bx1) * max(f(0), by2 - by1)
    inter = max(f(0), min(ax2, bx2) - max(ax1, bx1)) * max(f(0), min(ay2, by2) - max(ay1, by1))
    return f(inter / (area_a + area_b - inter))


class TestMegadetV5a:
    def test_best_class_first_of_equals_and_confidence_product(self, run):
        found = run([[[[320, 320, 64, 48, 0.8, 0.5, 0.5, 0.1]]]], sections=MEGADET)
        assert [(d.label_id, d.confidence) for d in found] == [(0, pytest.approx(0.4))]
        assert box(found[0]) == (0.45, 0.45, 0.55, 0.55)

    def test_default_threshold_is_one_tenth(self, run):
        rows = [[320, 320, 64, 48, 0.5, 0.21, 0, 0], [320, 320, 64, 48, 0.5, 0.19, 0, 0]]
        assert len(run([[rows]], sections=MEGADET)) == 1

    def test_non_maximum_suppression_is_class_wise(self, run):
        same_a = [320, 320, 100, 100, 0.9, 1.0, 0, 0]
        same_b = [325, 320, 100, 100, 0.8, 1.0, 0, 0]  # IoU ~0.9 with a, same class: dropped
        other = [325, 320, 100, 100, 0.7, 0, 1.0, 0]  # same place, other class: kept
        far = [100, 200, 50, 50, 0.6, 1.0, 0, 0]
        found = run([[[same_a, same_b, other, far]]], sections=MEGADET)
        assert [(d.label_id, round(d.confidence, 4)) for d in found] == [(0, 0.9), (1, 0.7), (0, 0.6)]

    def test_iou_equal_to_threshold_drops_the_lower(self, run):
        a = [300, 320, 100, 100, 0.9, 1.0]
        b = [350, 320, 100, 100, 0.8, 1.0]
        iou = f32_iou(a, b)
        assert abs(iou - 1 / 3) < 1e-6
        at = variant(MEGADET, {"postprocessing.iou_threshold": float(iou)})
        assert len(run([[[a, b]]], sections=at)) == 1
        above = variant(MEGADET, {"postprocessing.iou_threshold": float(np.nextafter(iou, np.float32(1)))})
        assert len(run([[[a, b]]], sections=above)) == 2

    def test_zero_iou_threshold_keeps_one_per_class(self, run):
        rows = [[300, 320, 100, 100, 0.9, 1.0, 0], [100, 200, 20, 20, 0.5, 1.0, 0], [100, 200, 20, 20, 0.5, 0, 1.0]]
        found = run([[rows]], sections=variant(MEGADET, {"postprocessing.iou_threshold": 0.0}))
        assert [d.label_id for d in found] == [0, 1]

    @pytest.mark.parametrize(
        "row, message",
        [
            ([320, 320, 64, 48, 1.5, 0.5], "megadet_v5a output contains scores outside [0.0, 1.0]"),
            ([320, 320, 64, 48, 0.5, -0.5], "megadet_v5a output contains scores outside [0.0, 1.0]"),
            ([320, 320, 0, 48, 0.01, 0.01], "megadet_v5a output contains non-positive box size"),
            ([320, 320, 64, float("nan"), 0.5, 0.5], "megadet_v5a output contains non-finite values"),
            # a width that vanishes in single precision at x = 320: the corners coincide inside the picture
            ([320, 320, 1e-5, 48, 0.9, 0.9], "megadet_v5a output contains degenerate normalized boxes"),
        ],
    )
    def test_malformed_rows_fail_even_below_threshold(self, run, row, message):
        assert run([[[row]]], sections=MEGADET) == ORT + message

    def test_five_columns_fail(self, run):
        assert (
            run([np.full((1, 1, 5), 0.5)], sections=MEGADET, output_dims=[[1, "n", "c"]])
            == ORT + "megadet_v5a expects [N, 5+C], got 5 columns"
        )


YOLOV8 = variant(DETECTOR, {"postprocessing.method": "yolov8"})


def columns(*candidates):
    """A yolov8 output [1, 4 + C, N] from candidates given as rows [cx, cy, w, h, scores...]."""
    return [np.asarray(candidates, dtype=np.float32).T[None]]


class TestYolov8:
    """Anchor-free outputs: one column per candidate, no objectness; the same checks and
    class-wise suppression as megadet_v5a, read across the transposed layout."""

    def test_columns_give_best_class_first_of_equals_mapped_back(self, run):
        found = run(columns([320, 320, 64, 48, 0.5, 0.5, 0.1], [192, 320, 256, 240, 0.2, 0.9, 0.0]), sections=YOLOV8)
        assert [(d.label, d.label_id, round(d.confidence, 6)) for d in found] == [
            ("person", 1, 0.9),
            ("animal", 0, 0.5),
        ]
        assert box(found[0]) == (0.1, 0.25, 0.5, 0.75)
        assert box(found[1]) == (0.45, 0.45, 0.55, 0.55)

    def test_thresholds_default_manifest_and_argument(self, run):
        cands = [[320, 320, 64, 48, 0.26, 0, 0], [100, 200, 64, 48, 0.24, 0, 0], [500, 400, 64, 48, 0, 0, 0.11]]
        assert [round(d.confidence, 2) for d in run(columns(*cands), sections=YOLOV8)] == [0.26]
        manifest = variant(YOLOV8, {"postprocessing.confidence_threshold": 0.2})
        assert len(run(columns(*cands), sections=manifest)) == 2
        assert len(run(columns(*cands), sections=manifest, threshold=0.1)) == 3

    def test_non_maximum_suppression_is_class_wise(self, run):
        found = run(
            columns(
                [320, 320, 100, 100, 0.9, 0, 0],
                [325, 320, 100, 100, 0.8, 0, 0],
                [325, 320, 100, 100, 0, 0.7, 0],
                [100, 200, 50, 50, 0.6, 0, 0],
            ),
            sections=YOLOV8,
        )
        assert [(d.label_id, round(d.confidence, 4)) for d in found] == [(0, 0.9), (1, 0.7), (0, 0.6)]
        loose = variant(YOLOV8, {"postprocessing.iou_threshold": 0.95})
        assert (
            len(run(columns([320, 320, 100, 100, 0.9], [325, 320, 100, 100, 0.8]), sections=loose, labels=["animal"]))
            == 2
        )

    @pytest.mark.parametrize(
        "candidate, message",
        [
            ([320, 320, 64, 48, 1.5, 0.5], "yolov8 output contains scores outside [0.0, 1.0]"),
            ([320, 320, 64, 48, 0.9, -0.01], "yolov8 output contains scores outside [0.0, 1.0]"),
            ([320, 320, 0, 48, 0.01, 0.01], "yolov8 output contains non-positive box size"),
            ([320, 320, 64, float("inf"), 0.01, 0.01], "yolov8 output contains non-finite values"),
            ([320, 320, 1e-5, 48, 0.9, 0.9], "yolov8 output contains degenerate normalized boxes"),
        ],
    )
    def test_malformed_candidates_fail_even_below_threshold(self, run, candidate, message):
        good = [320, 320, 64, 48, 0.9, 0.0]
        assert run(columns(good, candidate), sections=YOLOV8) == ORT + message

    @pytest.mark.parametrize("shape", [(1, 4, 3), (2, 6, 3), (6, 3, 1, 1)], ids=["no classes", "batch", "rank 4"])
    def test_shapes_it_cannot_read_fail_when_the_model_loads(self, run, shape):
        text = run([np.full(shape, 0.5)], sections=YOLOV8)
        assert isinstance(text, str) and "yolov8" in text and "output shape" in text.lower(), text

    def test_a_box_in_the_border_is_dropped(self, run):
        found = run(
            columns([192, 320, 256, 240, 0.5, 0.0], [320, 30, 64, 40, 0.9, 0.9]), sections=YOLOV8, threshold=0.1
        )
        assert [box(d) for d in found] == [(0.1, 0.25, 0.5, 0.75)]


class TestBoxesInTheBorder:
    """A box whose corners are in order but that lies wholly in the letterbox border (rows 0-80 and
    560-640 of the model input) covers no part of the picture: it is dropped, not a failure."""

    @pytest.mark.parametrize(
        "sections, border_rows",
        [
            (DETECTOR, [[0, 0, 640, 60, 0.5, 0], [10, 570, 50, 640, 0.01, 1]]),
            (MEGADET, [[320, 30, 64, 40, 0.9, 0.9, 0.0], [100, 600, 20, 30, 0.1, 0.0, 0.1]]),
        ],
        ids=["yolo_e2e", "megadet_v5a"],
    )
    def test_dropped_and_counted_while_the_picture_keeps_its_detections(self, run, sections, border_rows, caplog):
        good = [64, 200, 320, 440, 0.5, 0] if sections is DETECTOR else [192, 320, 256, 240, 0.5, 1.0, 0.0]
        caplog.set_level("DEBUG", logger="velmora_engine.decode")
        found = run([[[good, *border_rows]]], sections=sections, threshold=0.005)
        assert not isinstance(found, str), found
        assert [box(d) for d in found] == [(0.1, 0.25, 0.5, 0.75)]
        [record] = [r for r in caplog.records if r.name == "velmora_engine.decode"]
        assert record.levelname == "DEBUG" and record.dropped_boxes == 2
        assert "dropped 2 box(es) lying wholly outside the picture" in record.getMessage()


HEAT_SINGLE = variant(HEATMAP, {"inference.strategy": "single", "model.subtype": "standard"})


def heat(values, classes=None):
    loc = np.asarray(values, dtype=np.float32)[None, None]
    cls = np.ones((1, 1) + loc.shape[2:], np.float32) if classes is None else np.asarray(classes, np.float32)
    return [loc, cls]


class TestHeatmapPeaks:
    def test_plateau_yields_its_last_cell(self, run):
        sections = variant(HEAT_SINGLE, {"postprocessing.point_to_box_half_size": 0})
        found = run(heat([[0.7, 0.7], [0.7, 0.7]]), sections=sections)
        assert [box(d) for d in found] == [(0.5, 0.5, 0.5, 0.5)]

    def test_adaptive_threshold_on_a_uniform_map(self, run):
        sections = variant(HEAT_SINGLE, {"postprocessing.adaptive": True, "postprocessing.point_to_box_half_size": 0})
        found = run(heat(np.full((4, 4), 0.6)), sections=sections)
        assert [box(d) for d in found] == [(0.75, 0.75, 0.75, 0.75)]

    def test_class_map_at_finer_resolution(self, run):
        loc = np.zeros((2, 2))
        loc[1, 0] = 0.9
        cls = np.zeros((1, 3, 4, 5))
        cls[0, 1, 2, 0] = 0.5  # row 1 -> 1 * 4 // 2 = 2, column 0 -> 0
        cls[0, 2, 2, 0] = 0.5  # an equal score later: the first (class 1) wins
        found = run([loc[None, None], cls], sections=HEAT_SINGLE, threshold=0.3)
        assert [(d.label, d.confidence) for d in found] == [("person", pytest.approx(0.45))]

    @pytest.mark.parametrize(
        "outputs, message",
        [
            (
                [np.full((1, 1, 2, 2), np.inf), np.ones((1, 1, 2, 2))],
                "heatmap_peaks loc_map contains non-finite values",
            ),
            (
                [np.ones((1, 1, 2, 2)), np.full((1, 1, 2, 2), np.nan)],
                "heatmap_peaks cls_map contains non-finite values",
            ),
            (
                [np.ones((1, 2, 2, 2)), np.ones((1, 1, 2, 2))],
                "heatmap_peaks expects loc_map shape [1, 1, H, W] with non-empty H/W, got [1, 2, 2, 2]",
            ),
            (
                [np.ones((1, 1, 4, 4)), np.ones((1, 1, 2, 4))],
                "heatmap_peaks expects cls_map spatial dims >= loc_map dims, got loc_map [1, 1, 4, 4], "
                "cls_map [1, 1, 2, 4]",
            ),
        ],
    )
    def test_map_checks(self, run, outputs, message):
        assert run(outputs, sections=HEAT_SINGLE) == ORT + message

    def test_peak_threshold_out_of_range(self, run):
        sections = variant(HEAT_SINGLE, {"postprocessing.peak_threshold": 1.5})
        assert (
            run(heat([[0.5]]), sections=sections, threshold=0.5)
            == ORT + "heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got 1.5"
        )

    def test_single_output_needs_tiling(self, run):
        assert run([np.ones((1, 1, 2, 2))], sections=HEAT_SINGLE) == (
            "Invalid manifest: Single-output heatmap model requires tiled inference strategy. Model has 1 output(s); "
            "heatmap_peaks single-shot needs 2 (loc_map + cls_map)."
        )


class TestOutputValidation:
    @pytest.mark.parametrize(
        "sections, dims, ok",
        [
            (DETECTOR, [1, 300, 6], True),
            (MEGADET, [1, 300, 6], True),
            (MEGADET, [1, 300, 85], True),
            (DETECTOR, [1, 300, 5], False),
            (MEGADET, [1, 300, 5], False),
            (DETECTOR, [2, 300, 6], False),
            (DETECTOR, ["a", "b", 6], True),
            (DETECTOR, [300, 6], True),
            (DETECTOR, [0, 6], False),
            (DETECTOR, [1, 1, 300, 6], False),
            (DETECTOR, [1, 0, 6], False),
            (MEGADET, ["n", "c"], True),
            (HEAT_SINGLE, [1, 1, 64, 64], True),
            (HEAT_SINGLE, [64, 64], False),
            (HEAT_SINGLE, [1, 64, 64], True),
        ],
    )
    def test_declared_shapes(self, make_engine, model_dir, picture, sections, dims, ok):
        shape = [d if isinstance(d, int) else 1 for d in dims]
        model_dir.add("m", sections, models.constant_outputs([np.zeros(shape)], (640, 640), output_dims=[dims]))
        engine = make_engine(model_dir.root)
        method = sections["postprocessing"]["method"]
        text = "[" + ", ".join(str(d) if isinstance(d, int) else "?" for d in dims) + "]"
        if ok:
            try:
                engine.detect([], "m")
            except VelmoraEngineError as error:
                pytest.fail(str(error))
        else:
            with pytest.raises(VelmoraEngineError) as info:
                engine.detect([picture], "m")
            model_id = sections["model"]["id"]
            assert str(info.value) == (
                f"Model '{model_id}' output shape {text} does not match expected postprocessing method '{method}'."
            )
