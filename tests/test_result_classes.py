"""Result classes: registration, docstrings, immutability; values reached through the catalog."""

import pytest

from support.manifests import DETECTOR, variant, write_model
from velmora_engine import _velmora_engine_core as core

DOCS = {
    "BBox": "Axis-aligned bounding box in normalized [0,1] coordinates.",
    "Detection": "A single detection (bbox + label + confidence).",
    "DetectResult": "Full detection output for a single image.",
    "Classification": "A single classification prediction.",
    "ClassifyResult": "Full classification output for a single image.",
    "PipelineDetection": "A detection with an optional classification (from pipeline).",
    "PipelineResult": "Full pipeline output for a single image.",
    "AudioClass": "A single class entry within an AudioSegment's top-K classification output.",
    "AudioSegment": "A single detected audio segment.",
    "AudioResult": "Full audio detection output for a single audio file.",
    "ModelInfo": "Model metadata (id, type, default status).",
}

FIELDS = {
    "BBox": ["x_min", "y_min", "x_max", "y_max"],
    "Detection": ["label", "label_id", "confidence", "bbox"],
    "DetectResult": ["model_id", "image_size", "processing_time_ms", "detections"],
    "Classification": ["label", "label_id", "confidence"],
    "ClassifyResult": ["model_id", "image_size", "processing_time_ms", "classifications"],
    "PipelineDetection": ["detection", "classification"],
    "PipelineResult": ["pipeline_id", "image_size", "processing_time_ms", "detections"],
    "AudioClass": ["class_idx", "label", "probability"],
    "AudioSegment": ["start_time_s", "end_time_s", "confidence", "classes"],
    "AudioResult": [
        "model_id",
        "duration_s",
        "sample_rate",
        "window_s",
        "stride_s",
        "processing_time_ms",
        "segments",
        "recording_sample_rate",
        "recording_channels",
        "recording_duration_s",
    ],
    "ModelInfo": ["id", "model_type", "default", "version", "description", "onnx_sha256", "onnx_size_bytes"],
}


class TestClasses:
    @pytest.mark.parametrize("name", DOCS)
    def test_class_cannot_be_constructed(self, name):
        cls = getattr(core, name)
        for args, kwargs in [((), {}), ((1, 2), {}), ((), {"x_min": 0.0})]:
            with pytest.raises(TypeError) as info:
                cls(*args, **kwargs)
            assert str(info.value) == f"No constructor defined for {name}"

    @pytest.mark.parametrize("name", DOCS)
    def test_class_metadata(self, name):
        cls = getattr(core, name)
        assert cls.__doc__ == DOCS[name]
        assert cls.__module__ == "velmora_engine._velmora_engine_core"
        assert cls.__qualname__ == name
        public = [a for a in vars(cls) if not a.startswith("_") and a != "to_pixels"]
        assert sorted(public) == sorted(FIELDS[name])
        assert "__dict__" not in dir(cls)

    def test_to_pixels_signature(self):
        assert core.BBox.to_pixels.__text_signature__ == "($self, width, height)"
        assert core.BBox.to_pixels.__doc__ == "Convert normalized [0,1] bbox to pixel coordinates."


class TestModelInfoValues:
    @pytest.fixture
    def info(self, make_engine, tmp_path):
        write_model(tmp_path, "m", variant(DETECTOR, {"model.version": "3.1", "model.onnx_size_bytes": 12}))
        return make_engine(tmp_path).model_info("det")

    def test_values_and_types(self, info):
        assert (info.id, info.model_type, info.default, info.version, info.description, info.onnx_size_bytes) == (
            "det",
            "detector",
            False,
            "3.1",
            None,
            12,
        )
        assert repr(info) == str(info) == "ModelInfo(id='det', model_type='detector', default=false)"

    @pytest.mark.parametrize("attribute", ["id", "default", "version", "anything"])
    def test_attributes_are_read_only(self, info, attribute):
        with pytest.raises(AttributeError):
            setattr(info, attribute, "x")

    def test_identity_semantics(self, info):
        assert info == info
        assert info != core.PyEngine  # no value equality
        hash(info)
