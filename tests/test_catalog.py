"""The catalog of the model directory: list_models, model_info and their skips."""

import logging
import os

import pytest

from support.manifests import CLASSIFIER, DETECTOR, HEATMAP, variant, write_model
from velmora_engine import ModelInfo, VelmoraEngineError

TARGET = "engine_dispatch.core.catalog"


def catalog_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == TARGET]


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "models"
    d.mkdir()
    return d


class TestListing:
    def test_missing_directory_lists_empty_without_warning(self, make_engine, tmp_path, caplog):
        engine = make_engine(tmp_path / "absent")
        with caplog.at_level(logging.DEBUG):
            assert engine.list_models() == []
        assert catalog_warnings(caplog) == []

    def test_directory_that_is_a_file_lists_empty(self, make_engine, tmp_path):
        (tmp_path / "file").write_text("x")
        assert make_engine(tmp_path / "file").list_models() == []

    def test_ignored_entries_and_skipped_manifests(self, make_engine, model_dir, caplog):
        write_model(model_dir, "good", DETECTOR)
        write_model(model_dir, "tflite", variant(CLASSIFIER, {"model.format": "tflite"}))
        (model_dir / "no_manifest").mkdir()
        (model_dir / "notes.txt").write_text("not a model")
        (model_dir / "dir_manifest" / "manifest.toml").mkdir(parents=True)
        engine = make_engine(model_dir)
        with caplog.at_level(logging.WARNING):
            models = engine.list_models()
        assert [m.id for m in models] == ["det"]
        assert sorted(catalog_warnings(caplog)) == sorted(
            [
                f"skipping unloadable manifest {model_dir / 'tflite' / 'manifest.toml'}: Unsupported model format "
                "'tflite'. Only 'onnx' is supported in this version.",
                f"skipping unloadable manifest {model_dir / 'dir_manifest' / 'manifest.toml'}: IO error: "
                "not a regular file (it is a folder)",
            ]
        )
        assert all(r.levelno == logging.WARNING for r in caplog.records if r.name == TARGET)

    def test_fifo_manifest_is_skipped_without_stalling(self, make_engine, model_dir, caplog):
        (model_dir / "pipe").mkdir()
        os.mkfifo(model_dir / "pipe" / "manifest.toml")
        with caplog.at_level(logging.WARNING):
            assert make_engine(model_dir).list_models() == []
        assert catalog_warnings(caplog) == [
            f"skipping unloadable manifest {model_dir / 'pipe' / 'manifest.toml'}: IO error: "
            "not a regular file (it is a FIFO)"
        ]

    def test_symlink_loop_and_dangling_link_are_skipped_with_a_warning(self, make_engine, model_dir, caplog):
        write_model(model_dir, "good", DETECTOR)
        os.symlink(model_dir / "loop", model_dir / "loop")
        os.symlink(model_dir / "missing", model_dir / "dangling")
        engine = make_engine(model_dir)
        with caplog.at_level(logging.WARNING):
            assert [m.id for m in engine.list_models()] == ["det"]
        warnings = sorted(catalog_warnings(caplog))
        assert warnings == [
            f"skipping entry with unreadable metadata {model_dir / 'dangling'}: No such file or directory (os error 2)",
            f"skipping entry with unreadable metadata {model_dir / 'loop'}: Too many levels of symbolic links "
            "(os error 40)",
        ]

    def test_linked_model_directory_is_followed(self, make_engine, model_dir, tmp_path):
        write_model(tmp_path, "elsewhere", CLASSIFIER)
        os.symlink(tmp_path / "elsewhere", model_dir / "linked")
        assert [m.id for m in make_engine(model_dir).list_models()] == ["cls"]

    def test_failed_manifest_existence_check_is_warned(self, make_engine, tmp_path, caplog):
        # A model folder whose path fits the system limit while its manifest path does not.
        deep = tmp_path
        while len(str(deep)) < 3800:
            deep = deep / ("d" * 200)
        deep.mkdir(parents=True)
        entry = deep / ("m" * (4090 - len(str(deep)) - 1))
        entry.mkdir()
        with caplog.at_level(logging.WARNING):
            assert make_engine(deep).list_models() == []
        assert catalog_warnings(caplog) == [
            f"skipping manifest with unreadable existence-check {entry / 'manifest.toml'}: File name too long "
            "(os error 36)"
        ]

    def test_duplicate_ids_both_listed_and_fresh_on_every_call(self, make_engine, model_dir):
        engine = make_engine(model_dir)
        assert engine.list_models() == []
        write_model(model_dir, "a", DETECTOR)
        write_model(model_dir, "b", variant(DETECTOR, {"model.version": "2"}))
        models = engine.list_models()
        assert [m.id for m in models] == ["det", "det"]
        first = models[0]
        assert engine.model_info("det").version == first.version

    def test_entry_fields(self, make_engine, model_dir):
        write_model(model_dir, "yolo-a", variant(HEATMAP, {"model.id": "yolo", "model.default": True}))
        info = make_engine(model_dir).model_info("yolo")
        assert isinstance(info, ModelInfo)
        assert (
            info.id,
            info.model_type,
            info.default,
            info.version,
            info.description,
            info.onnx_sha256,
            info.onnx_size_bytes,
        ) == ("yolo", "overhead_detector", True, None, None, None, None)
        assert repr(info) == "ModelInfo(id='yolo', model_type='overhead_detector', default=true)"


class TestModelInfo:
    @pytest.mark.parametrize("model_id", ["", "Det", "det ", "m"])
    def test_unknown_id_raises(self, make_engine, model_dir, model_id):
        write_model(model_dir, "m", DETECTOR)
        with pytest.raises(VelmoraEngineError) as info:
            make_engine(model_dir).model_info(model_id)
        assert str(info.value) == f"Model not found: {model_id}"

    def test_argument_must_be_str(self, make_engine, model_dir):
        with pytest.raises(TypeError):
            make_engine(model_dir).model_info(3)
