"""The batch shape of detect(): arguments, skips and warnings, the progress callback, results."""

import threading

import numpy as np
import pytest

from support import images, models
from support.manifests import CLASSIFIER, DETECTOR, HEATMAP, variant
from velmora_engine import BBox, Detection, DetectResult, VelmoraEngineError
from velmora_engine import _velmora_engine_core as core

ROWS = [[[64, 200, 320, 440, 0.5, 0], [0, 80, 640, 560, 0.9, 1]]]


@pytest.fixture
def pictures(tmp_path):
    good = [str(images.write(tmp_path / f"p{i}.jpg", images.photo_like(640, 480, i))) for i in range(2)]
    return good


@pytest.fixture
def engine(make_engine, model_dir):
    model_dir.add(
        "yolo", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add(
        "cam-a",
        variant(DETECTOR, {"model.id": "cam"}),
        models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
    )
    model_dir.add("broken", variant(DETECTOR, {"model.file": "absent.onnx"}))
    model_dir.add("cls", CLASSIFIER, models.constant_outputs([np.array([[0.2, 1.5]], np.float32)], (224, 224)))
    return make_engine(model_dir.root)


class TestArguments:
    @pytest.mark.parametrize(
        "kwargs, error",
        [
            ({"paths": "p0.jpg"}, TypeError),
            ({"paths": [b"p0.jpg"]}, TypeError),
            ({"paths": [1]}, TypeError),
            ({"paths": 5}, TypeError),
            ({"threshold": "high"}, TypeError),
            ({"max_detections": -1}, OverflowError),
            ({"max_detections": 2**32}, OverflowError),
            ({"max_detections": 1.5}, TypeError),
            ({"model": 3}, TypeError),
        ],
    )
    def test_bad_arguments_raise_before_anything_runs(self, engine, pictures, kwargs, error):
        arguments = {"paths": pictures, "model": "yolo", **kwargs}
        calls = []
        with pytest.raises(error):
            engine.detect(progress_callback=lambda *a: calls.append(a), **arguments)
        assert calls == []

    def test_tuple_of_paths_and_keyword_arguments(self, engine, pictures):
        results = engine.detect(paths=tuple(pictures), model="yolo", threshold=0.6, max_detections=True)
        assert [len(r.detections) for r in results] == [1, 1]

    def test_threshold_accepts_any_float_like(self, engine, pictures):
        class Half:
            def __float__(self):
                return 0.6

        assert len(engine.detect(pictures[:1], "yolo", threshold=Half())[0].detections) == 1

    def test_signature_and_docstring(self):
        assert core.PyEngine.detect.__text_signature__ == (
            "($self, paths, model, threshold=None, max_detections=None, progress_callback=None)"
        )
        assert core.PyEngine.detect.__doc__ == (
            "Run object detection on a list of image paths.\n\nModels are auto-loaded on first use."
        )


class TestSkipsAndProgress:
    def test_one_unreadable_file_is_skipped_with_warnings_and_progress(self, engine, pictures, tmp_path, warnings_of):
        missing = str(tmp_path / "gone.jpg")
        paths = [pictures[0], missing, pictures[1]]
        calls = []
        results = engine.detect(paths, "yolo", progress_callback=lambda *a: calls.append(a))
        assert [r.image_size for r in results] == [(640, 480), (640, 480)]
        assert calls == [(0, 3, pictures[0]), (1, 3, missing), (2, 3, pictures[1])]
        assert all(type(c[2]) is str and type(c[0]) is int for c in calls)
        assert warnings_of() == [
            f"skipping {missing}: Image file not found: {missing}",
            "1 file(s) skipped due to errors",
        ]

    def test_every_file_failing_raises_after_the_callbacks(self, engine, tmp_path, warnings_of):
        paths = [str(tmp_path / f"gone{i}.jpg") for i in range(3)]
        calls = []
        with pytest.raises(VelmoraEngineError) as info:
            engine.detect(paths, "yolo", progress_callback=lambda *a: calls.append(a))
        assert str(info.value) == "All files failed processing."
        assert len(calls) == 3
        assert warnings_of()[-1] == "3 file(s) skipped due to errors"
        assert len(warnings_of()) == 4

    def test_a_raising_callback_ends_the_batch(self, engine, pictures, tmp_path, warnings_of, monkeypatch):
        opened = []
        third = str(tmp_path / "third.jpg")

        def callback(index, total, name):
            opened.append(name)
            if index == 1:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            engine.detect([pictures[0], str(tmp_path / "gone.jpg"), third], "yolo", progress_callback=callback)
        assert len(opened) == 2
        assert "1 file(s) skipped due to errors" not in warnings_of()
        assert not any(third in w for w in warnings_of())

    def test_non_callable_callback_fails_after_the_first_file(self, engine, pictures):
        with pytest.raises(TypeError):
            engine.detect(pictures, "yolo", progress_callback=42)

    def test_empty_paths_load_the_model(self, engine):
        assert engine.detect([], "yolo", progress_callback=lambda *a: pytest.fail("called")) == []
        with pytest.raises(VelmoraEngineError, match="does not exist"):
            engine.detect([], "broken")

    @pytest.mark.parametrize(
        "model, message",
        [
            ("absent", "Model manifest not found: {root}/absent/manifest.toml"),
            (
                "../x",
                "Path traversal or absolute path rejected: model_id: parent directory traversal not allowed: '../x'",
            ),
            ("broken", "ONNX Runtime error: File at `{root}/broken/absent.onnx` does not exist"),
        ],
    )
    def test_loading_errors_come_before_any_file(self, engine, model_dir, pictures, model, message):
        calls = []
        with pytest.raises(VelmoraEngineError) as info:
            engine.detect(pictures, model, progress_callback=lambda *a: calls.append(a))
        assert str(info.value) == message.format(root=model_dir.root)
        assert calls == []

    def test_failed_load_is_retried(self, engine, model_dir, pictures):
        with pytest.raises(VelmoraEngineError):
            engine.detect(pictures, "broken")
        models.save(
            models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), model_dir.root / "broken" / "absent.onnx"
        )
        assert len(engine.detect(pictures, "broken")) == 2


class TestInvokeProgressHook:
    def test_calls_in_order_and_propagates(self):
        calls = []
        assert core._invoke_test_progress_callback(lambda *a: calls.append(a), 3) is None
        assert calls == [(0, 3, "test_0.jpg"), (1, 3, "test_1.jpg"), (2, 3, "test_2.jpg")]

        def stop(index, total, name):
            calls.append(index)
            if index == 1:
                raise ValueError("stop")

        calls.clear()
        with pytest.raises(ValueError, match="stop"):
            core._invoke_test_progress_callback(stop, 5)
        assert calls == [0, 1]
        core._invoke_test_progress_callback(pytest.fail, 0)
        assert core._invoke_test_progress_callback.__text_signature__ == "(cb, n)"


class TestResults:
    def test_records(self, engine, pictures):
        result = engine.detect(pictures[:1], "cam-a")[0]
        assert isinstance(result, DetectResult)
        assert result.model_id == "cam-a"  # as the caller wrote it
        assert result.processing_time_ms > 0
        assert repr(result) == "DetectResult(model_id='cam-a', image_size=(640, 480), detections=2)"
        first = result.detections[0]
        assert isinstance(first, Detection) and isinstance(first.bbox, BBox)
        assert (first.label, first.label_id, first.confidence) == ("unknown_1", 1, pytest.approx(0.9))
        assert first.confidence == float(np.float32(0.9))
        assert repr(first) == (
            "Detection(label='unknown_1', confidence=0.9000, bbox=BBox(x_min=0.0000, "
            "y_min=0.0000, x_max=1.0000, y_max=1.0000))"
        )
        assert result.detections[1].bbox.to_pixels(640, 480) == (64, 120, 320, 360)

    def test_every_access_returns_copies(self, engine, pictures):
        result = engine.detect(pictures[:1], "yolo")[0]
        listed = result.detections
        listed.append("x")
        assert len(result.detections) == 2
        assert result.detections is not result.detections
        assert result.detections[0].bbox is not result.detections[0].bbox
        with pytest.raises(AttributeError):
            result.model_id = "x"
        with pytest.raises(AttributeError):
            result.detections[0].bbox.x_min = 0.5

    @pytest.mark.parametrize(
        "args, error",
        [((-1, 10), OverflowError), ((2**32, 10), OverflowError), ((1.5, 10), TypeError), ((10,), TypeError)],
    )
    def test_to_pixels_arguments(self, engine, pictures, args, error):
        bbox = engine.detect(pictures[:1], "yolo")[0].detections[0].bbox
        with pytest.raises(error):
            bbox.to_pixels(*args)
        assert bbox.to_pixels(0, 0) == (0, 0, 0, 0)
        assert bbox.to_pixels(width=10, height=20) == (0, 0, 10, 20)


class TestThreads:
    def test_concurrent_detection_and_loading_match_one_thread(self, make_engine, model_dir, tmp_path):
        rows = np.array(ROWS, np.float32)
        model_dir.add("yolo", DETECTOR, models.constant_outputs([rows], (640, 640)))
        heat = variant(
            HEATMAP,
            {
                "inference.strategy": "single",
                "model.subtype": "standard",
                "preprocessing.input_size": [64, 64],
                "inference.tile_size": [64, 64],
            },
        )
        for i in range(6):
            model_dir.add(f"heat{i}", heat, models.heatmap_from_input((64, 64)))
        paths = [str(images.write(tmp_path / f"t{i}.jpg", images.photo_like(320 + 16 * i, 240, i))) for i in range(6)]
        engine = make_engine(model_dir.root)

        def summary(results):
            return [
                (r.image_size, [(d.label_id, d.confidence, d.bbox.x_min, d.bbox.y_max) for d in r.detections])
                for r in results
            ]

        expected = summary(engine.detect(paths, "yolo"))
        outcomes, errors = {}, []

        def detect(name):
            try:
                for _ in range(5):
                    outcomes.setdefault(name, []).append(summary(engine.detect(paths, "yolo")))
            except Exception as error:  # reported below
                errors.append(error)

        def load():
            try:
                for i in range(6):
                    engine.detect(paths[:1], f"heat{i}", threshold=0.0)
            except Exception as error:
                errors.append(error)

        threads = [threading.Thread(target=detect, args=(n,)) for n in ("a", "b")] + [threading.Thread(target=load)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert all(run == expected for runs in outcomes.values() for run in runs)
        assert sum(len(runs) for runs in outcomes.values()) == 10


class TestSessions:
    HEAT = variant(
        HEATMAP,
        {
            "inference.strategy": "single",
            "model.subtype": "standard",
            "preprocessing.input_size": [64, 64],
            "inference.tile_size": [64, 64],
        },
    )

    @pytest.mark.parametrize("sessions, threads", [(1, 3), (2, 4), (3, 3)])
    def test_threads_over_sessions_match_one_thread_one_run_at_a_time_on_each(
        self, make_engine, model_dir, tmp_path, sessions, threads
    ):
        # A model whose run takes milliseconds and whose points follow the picture: a result given
        # to the wrong caller, or two runs inside one session at once, would show.
        model_dir.add("heat", self.HEAT, models.heatmap_after_work((64, 64)))
        paths = [str(images.write(tmp_path / f"s{i}.png", images.photo_like(96 + 8 * i, 64, i))) for i in range(6)]

        def summary(results):
            return [[(d.confidence, d.bbox.x_min, d.bbox.y_min) for d in r.detections] for r in results]

        engine = make_engine(model_dir.root, intra_op_threads=1, sessions=sessions)
        expected = summary(engine.detect(paths, "heat", threshold=0.0))  # one thread: the first session
        assert any(expected) and len({str(e) for e in expected}) == len(paths)
        outcomes, errors = [], []

        def detect():
            try:
                for _ in range(4):
                    outcomes.append(summary(engine.detect(paths, "heat", threshold=0.0)))
            except Exception as error:  # reported below
                errors.append(error)

        workers = [threading.Thread(target=detect) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert errors == []
        assert outcomes == [expected] * (4 * threads)
        use = engine._session_use("heat")
        assert len(use) == sessions
        assert sum(runs for runs, _ in use) == (4 * threads + 1) * len(paths)
        assert all(most == (1 if runs else 0) for runs, most in use)


class TestManyFilesInOneCall:
    """_process_files: the command-line tool's call, many files with the GIL released throughout."""

    def test_each_file_as_one_call_would_give_it(self, engine, pictures, tmp_path):
        from PIL import Image

        from velmora_engine.results import as_dict

        dated = tmp_path / "dated.jpg"
        exif = Image.Exif()
        exif[0x0132] = "2026:06:12 21:04:05"  # DateTime
        Image.fromarray(images.photo_like(320, 240, 7)).save(dated, exif=exif)
        corrupt = tmp_path / "corrupt.jpg"
        corrupt.write_bytes(b"\xff\xd8\xff not a picture")
        paths = [str(dated), pictures[0], str(tmp_path / "gone.jpg"), str(corrupt), str(tmp_path / "\ud800.jpg")]

        def plain(result):
            return {k: v for k, v in as_dict(result).items() if k != "processing_time_ms"}

        # Detection reads the capture time from the bytes it decodes, classification from the file again.
        for task, model in [("detect", "yolo"), ("classify", "cls")]:
            outcomes = engine._process_files(task, paths, model, threshold=0.6, capture_times=True)
            assert len(outcomes) == len(paths)
            for path, (result, captured, failure, retry) in zip(paths[:4], outcomes):
                assert retry is False
                try:
                    alone = engine._process_file(task, path, model, threshold=0.6)
                except VelmoraEngineError as error:
                    assert (result, captured, failure) == (None, None, str(error))
                    continue
                assert failure is None and plain(result) == plain(alone)
                assert captured == core.capture_metadata(path)["datetime"]
            assert [o[1] for o in outcomes[:2]] == ["2026-06-12T21:04:05", None]
            assert [o[2] is None for o in outcomes[:4]] == [True, True, False, False]
            assert outcomes[4][:3] == (None, None, "path cannot be encoded for the file system")
        assert engine._process_files("detect", paths[:2], "yolo")[0][1] is None  # capture times only when asked

    @pytest.mark.parametrize(
        "task, model, error", [("detect", "broken", VelmoraEngineError), ("count", "yolo", ValueError)]
    )
    def test_only_the_models_or_the_task_fail_the_call(self, engine, pictures, task, model, error):
        with pytest.raises(error):
            engine._process_files(task, pictures, model)
