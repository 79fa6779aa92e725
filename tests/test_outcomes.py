"""outcomes(): one Outcome per path in order, results as the batch calls give them, the failures'
texts in their places, progress, streaming, and the argument checks."""

import numpy as np
import pytest

import velmora_engine as ve
from support import audio, images, models
from support.manifests import COLOUR_CLASSIFIER, DETECTOR, SMALL_MEL_DETECTOR

ROWS = [[[64, 200, 320, 440, 0.5, 0], [0, 80, 640, 560, 0.9, 1]]]
MEL = SMALL_MEL_DETECTOR


@pytest.fixture
def engine(make_engine, model_dir):
    detector = models.constant_outputs([np.array(ROWS, np.float32)], (640, 640))
    model_dir.add("det", DETECTOR, detector, labels=["animal", "person"])
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier(), labels=["red", "green", "blue"])
    model_dir.add("frogs", MEL, audio.mel_detector(32), labels=["frog"])
    return make_engine(model_dir.root)


def mixed_files(folder, good, bad):
    """Paths in which readable files (made by `good(path)`) alternate with failing ones."""
    (folder / "broken.jpg").write_bytes(b"not a picture")
    (folder / "broken.wav").write_bytes(b"RIFF not a sound")
    kinds = ["good", "missing", "good", "broken", "good"]
    paths = []
    for i, kind in enumerate(kinds):
        if kind == "good":
            paths.append(good(folder / f"file{i}"))
        elif kind == "missing":
            paths.append(str(folder / f"absent{i}{bad}"))
        else:
            paths.append(str(folder / f"broken{bad}"))
    return paths, kinds


def plain(result):
    """A result as data, without its timing."""
    data = ve.as_dict(result)
    data.pop("processing_time_ms")
    return data


def picture(path):
    return str(images.write(path.with_suffix(".jpg"), images.photo_like(320, 240, len(path.name))))


def sound(path):
    return str(audio.write_wav(path.with_suffix(".wav"), audio.to_int16(audio.tone(4.0, 16000, seed=3)), 16000))


@pytest.mark.parametrize(
    "task, model_ids, options, good, bad, batch_call",
    [
        ("detect", ["det"], {"threshold": 0.6}, picture, ".jpg", lambda e, p: e.detect(p, "det", threshold=0.6)),
        ("detect", ["det"], {"max_detections": 1}, picture, ".jpg", lambda e, p: e.detect(p, "det", max_detections=1)),
        ("classify", ["colours"], {"top_k": 2}, picture, ".jpg", lambda e, p: e.classify(p, "colours", top_k=2)),
        ("pipeline", ["det", "colours"], {}, picture, ".jpg", lambda e, p: e.pipeline(p, "det", "colours")),
        (
            "detect_audio",
            ["frogs"],
            {"stride_s": 0.5, "threshold": 0.0},
            sound,
            ".wav",
            lambda e, p: e.detect_audio(p, "frogs", threshold=0.0, stride_s=0.5),
        ),
    ],
)
def test_one_outcome_per_path_in_order_with_the_batch_calls_results(
    engine, tmp_path, task, model_ids, options, good, bad, batch_call
):
    paths, kinds = mixed_files(tmp_path, good, bad)
    progress = []
    got = list(ve.outcomes(engine, task, paths, *model_ids, progress_callback=lambda *a: progress.append(a), **options))
    assert [o.path for o in got] == paths
    assert all(isinstance(o, ve.Outcome) for o in got)
    assert progress == [(i, len(paths), path) for i, path in enumerate(paths)]
    expected = [plain(r) for r in batch_call(engine, [p for p, k in zip(paths, kinds) if k == "good"])]
    assert [plain(o.result) for o, k in zip(got, kinds) if k == "good"] == expected
    for outcome, kind in zip(got, kinds):
        if kind == "good":
            assert outcome.error is None
        else:
            assert outcome.result is None and outcome.error
    missing, broken = got[1].error, got[3].error
    assert ("not found" in missing or "No such file" in missing) and missing != broken


def test_outcomes_stream_from_an_iterator_of_any_length(engine, tmp_path):
    made = []

    def paths():
        for i in range(40):
            made.append(i)
            yield picture(tmp_path / f"p{i}") if i % 7 else str(tmp_path / f"absent{i}.jpg")

    stream = ve.outcomes(engine, "detect", paths(), "det")
    first = next(stream)
    assert first.error is not None and first.path.endswith("absent0.jpg")
    assert len(made) < 40  # the first outcome came before every path was read
    rest = list(stream)
    assert len(rest) == 39 and [o.error is None for o in rest] == [i % 7 != 0 for i in range(1, 40)]


@pytest.mark.parametrize(
    "task, model_ids, options, error, message",
    [
        ("segment", ["det"], {}, ValueError, "task must be one of 'detect', 'classify', 'pipeline', 'detect_audio'"),
        ("audio", ["frogs"], {}, ValueError, "task must be one of"),
        ("pipeline", ["det"], {}, TypeError, r"pipeline takes 2 model id\(s\) \(detector, classifier\), got 1"),
        ("detect", ["det", "colours"], {}, TypeError, r"detect takes 1 model id\(s\)"),
        ("classify", ["colours"], {"threshold": 0.5}, TypeError, "classify takes the options top_k; not threshold"),
        ("detect", ["det"], {"threshold": "high"}, TypeError, "argument 'threshold' must be float or None"),
        ("pipeline", ["colours", "det"], {}, ve.VelmoraEngineError, "Incompatible pipeline"),
    ],
)
def test_what_cannot_run_raises_before_any_outcome(engine, tmp_path, task, model_ids, options, error, message):
    paths = [picture(tmp_path / "p")]
    with pytest.raises(error, match=message):
        next(ve.outcomes(engine, task, paths, *model_ids, **options))


def test_a_model_of_another_kind_fails_each_file_as_the_batch_call_does(engine, tmp_path):
    paths = [picture(tmp_path / "a"), picture(tmp_path / "b")]
    got = list(ve.outcomes(engine, "detect", paths, "colours"))
    assert [o.path for o in got] == paths
    assert all(o.result is None and "'colours' is a classifier" in o.error for o in got)
