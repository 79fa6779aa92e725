"""Tiled point detection on large pictures: tile geometry, black padding, merging across tiles."""

import gc

import numpy as np
import pytest

from support import images, models
from support.manifests import DETECTOR, HEATMAP, variant
from velmora_engine import VelmoraEngineError


def tiled(tile, overlap, half_size=0, **changes):
    return variant(
        HEATMAP,
        {
            "preprocessing.input_size": [tile, tile],
            "inference.tile_size": [tile, tile],
            "inference.tile_overlap": overlap,
            "postprocessing.point_to_box_half_size": half_size,
            **changes,
        },
    )


def picture_with_points(path, size, points):
    """Black picture with single bright pixels: {(x, y): red level}."""
    width, height = size
    pixels = np.zeros((height, width, 3), np.uint8)
    for (x, y), level in points.items():
        pixels[y, x, 0] = level
    return str(images.write(path, pixels))


@pytest.fixture
def detect_points(make_engine, model_dir, tmp_path):
    previous = []

    def run(sections, size, points, tile, with_cls=False, cls_map=None, **kwargs):
        model_dir.add(
            "tiles",
            sections,
            models.heatmap_from_input((tile, tile), with_cls=with_cls, cls_map=cls_map),
            labels=["bird", "seal"],
        )
        for proxy in previous:  # one engine at a time
            proxy._engine = None
        gc.collect()
        engine = make_engine(model_dir.root)
        previous.append(engine)
        path = picture_with_points(tmp_path / "overhead.png", size, points)
        result = engine.detect([path], "tiles", **kwargs)[0]
        w, h = result.image_size
        return result, [
            (
                round((d.bbox.x_min + d.bbox.x_max) / 2 * w, 2),
                round((d.bbox.y_min + d.bbox.y_max) / 2 * h, 2),
                round(d.confidence, 3),
                d.label,
            )
            for d in result.detections
        ]

    return run


class TestTileGeometry:
    def test_points_in_every_tile_and_in_the_padded_edge_tiles(self, detect_points):
        points = {(100, 100): 255, (1000, 1000): 230, (1023, 0): 204, (700, 1010): 178}
        result, found = detect_points(tiled(512, 64), (1024, 1024), points, 512)
        assert result.image_size == (1024, 1024)
        # Overlapping tiles see (700, 1010) twice; with a half size of 0 nothing is merged.
        # Tile origins are 0, 448 and 896 on each axis; the last row and column of tiles are padded.
        assert found == [
            (100.0, 100.0, 1.0, "bird"),
            (1000.0, 1000.0, 0.902, "bird"),
            (1023.0, 0.0, 0.8, "bird"),
            (700.0, 1010.0, 0.698, "bird"),
        ]

    def test_overlapping_tiles_report_a_point_twice_when_nothing_merges(self, detect_points):
        # (470, 20) lies in the tiles at x = 0 and x = 448; a half size of 0 merges nothing.
        _, found = detect_points(tiled(512, 64), (1024, 512), {(470, 20): 255}, 512)
        assert found == [(470.0, 20.0, 1.0, "bird"), (470.0, 20.0, 1.0, "bird")]
        _, found = detect_points(tiled(512, 64, half_size=3), (1024, 512), {(470, 20): 255}, 512)
        assert found == [(470.0, 20.0, 1.0, "bird")]

    def test_picture_smaller_than_a_tile(self, detect_points):
        result, found = detect_points(tiled(64, 8), (20, 10), {(5, 7): 255}, 64)
        assert result.image_size == (20, 10)
        assert found == [(5.0, 7.0, 1.0, "bird")]


class TestMerging:
    POINTS = {(509, 300): 230, (514, 300): 204}

    def test_without_overlap_both_neighbours_stay(self, detect_points):
        _, found = detect_points(tiled(512, 0, half_size=10), (1024, 600), self.POINTS, 512)
        assert [(x, c) for x, _, c, _ in found] == [(509.0, 0.902), (514.0, 0.8)]

    def test_with_overlap_the_weaker_neighbour_is_dropped(self, detect_points):
        _, found = detect_points(tiled(512, 32, half_size=10), (1024, 600), self.POINTS, 512)
        assert [(x, c) for x, _, c, _ in found] == [(509.0, 0.902)]

    def test_merging_ignores_classes(self, detect_points):
        cls = np.zeros((1, 2, 512, 512), np.float32)
        cls[0, 0] = 1.0
        cls[0, 1, :, 300:] = 2.0  # class 1 on the right half of each tile
        sections = tiled(512, 32, half_size=10)
        _, found = detect_points(
            sections, (1024, 600), {(250, 300): 255, (258, 300): 250}, 512, with_cls=True, cls_map=cls, threshold=0.5
        )
        assert [(x, label) for x, _, _, label in found] == [(250.0, "bird")]


class TestPeakThresholds:
    def test_adaptive_single_output_uses_a_floor_of_one_tenth(self, detect_points):
        sections = tiled(64, 0, **{"postprocessing.adaptive": True})
        points = {(10, 10): 128, (30, 30): 20, (50, 50): 31}  # 0.502, 0.078, 0.122
        _, found = detect_points(sections, (64, 64), points, 64, threshold=0.05)
        assert [c for _, _, c, _ in found] == [0.502, 0.122]

    def test_class_map_at_half_resolution(self, detect_points):
        cls = np.zeros((1, 2, 32, 32), np.float32)
        cls[0, 1, 5, 7] = 0.5  # cell (row 11, column 15) maps to (5, 7)
        _, found = detect_points(tiled(64, 0), (64, 64), {(15, 11): 255}, 64, with_cls=True, cls_map=cls, threshold=0.4)
        assert found == [(15.0, 11.0, 0.5, "seal")]


class TestRefusals:
    def test_tiling_needs_a_heatmap_model(self, make_engine, model_dir, tmp_path, warnings_of):
        sections = variant(
            DETECTOR,
            {
                "postprocessing.method": "megadet_v5a",
                "inference.strategy": "tiled",
                "inference.tile_size": [640, 640],
                "inference.tile_overlap": 0,
            },
        )
        model_dir.add("m", sections, models.constant_outputs([np.zeros((1, 1, 6))], (640, 640)))
        path = str(images.write(tmp_path / "a.png", np.zeros((8, 8, 3), np.uint8)))
        with pytest.raises(VelmoraEngineError, match="All files failed processing."):
            make_engine(model_dir.root).detect([path], "m")
        assert warnings_of()[0] == (
            f"skipping {path}: Invalid manifest: Tiled inference is only supported for "
            "heatmap_peaks models, got postprocessing method: MegadetV5a { iou_threshold: 0.45 }"
        )
