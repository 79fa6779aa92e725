"""Hostile input, API misuse and process tools: each case ends in its stated outcome and the same
engine then still works on a good picture."""

import gc
import json
import logging
import os
import resource
import stat
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import measures_memory
from test_cli import cli

from support import images, models
from support.manifests import DETECTOR, HEATMAP, MEL_DETECTOR, render, variant
from velmora_engine import VelmoraEngineError

ROWS = [[[64, 200, 320, 440, 0.5, 0], [0, 80, 640, 560, 0.9, 1]]]
TESTS = Path(__file__).resolve().parent


def run_python(code, timeout=120, **env):
    """Runs `code` in a fresh interpreter with the tests folder importable."""
    python_path = os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    environment = dict(os.environ, PYTHONPATH=python_path, **env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout, env=environment
    )


@pytest.fixture
def folder(model_dir, tmp_path):
    model_dir.add(
        "yolo", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    good = str(images.write(tmp_path / "good.jpg", images.photo_like(320, 240, 1)))
    return model_dir, good


def still_works(engine, good):
    assert len(engine.detect([good], "yolo")[0].detections) == 2


class TestNames:
    @pytest.mark.parametrize(
        "call",
        [
            lambda e, good: e.detect([good], "yo\0lo"),
            lambda e, good: e.detect([good + "\0.jpg"], "yolo"),
            lambda e, good: e.model_info("yo\0lo"),
            lambda e, good: e.classify([good], "yolo\0"),
        ],
    )
    def test_embedded_nul_is_refused_as_python_refuses_it(self, make_engine, folder, call):
        model_dir, good = folder
        engine = make_engine(model_dir.root)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(engine, good)
        still_works(engine, good)

    def test_nul_in_model_dir_and_device(self, tmp_path):
        import velmora_engine

        with pytest.raises(ValueError, match="embedded null byte"):
            velmora_engine.PyEngine("cpu", str(tmp_path) + "\0x")
        with pytest.raises(ValueError, match="embedded null byte"):
            velmora_engine.PyEngine("cpu\0", str(tmp_path))

    def test_undecodable_bytes_in_messages_raise_our_error_and_round_trip(self, make_engine, tmp_path):
        root = tmp_path / os.fsdecode(b"models\xff")
        root.mkdir()
        engine = make_engine(root)
        with pytest.raises(VelmoraEngineError) as raised:
            engine.detect([str(tmp_path / "x.jpg")], "absent")
        assert os.fsdecode(b"models\xff") in str(raised.value)

    def test_lone_surrogate_path_is_that_files_failure(self, make_engine, folder, warnings_of):
        model_dir, good = folder
        engine = make_engine(model_dir.root)
        results = engine.detect(["bad\ud800.jpg", good], "yolo")
        assert len(results) == 1
        assert warnings_of()[0] == "skipping bad\\ud800.jpg: path cannot be encoded for the file system"

    @pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, ZeroDivisionError])
    def test_errors_inside_float_and_index_go_through(self, make_engine, folder, error):
        model_dir, good = folder
        engine = make_engine(model_dir.root)

        class Raising:
            def __float__(self):
                raise error()

            def __index__(self):
                raise error()

        with pytest.raises(error):
            engine.detect([good], "yolo", threshold=Raising())
        with pytest.raises(error):
            engine.detect([good], "yolo", max_detections=Raising())
        still_works(engine, good)


class TestModelFolder:
    def test_fifo_model_file_fails_at_once(self, make_engine, folder):
        model_dir, good = folder
        fifo_folder = model_dir.add("fifo", variant(DETECTOR, {"model.id": "fifo"}))
        os.mkfifo(fifo_folder / "model.onnx")
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError, match="model.onnx` is not a regular file$"):
            engine.detect([good], "fifo")
        still_works(engine, good)

    @pytest.mark.parametrize("which", ["labels", "model"])
    def test_symbolic_links_may_not_leave_the_model_folder(self, make_engine, folder, tmp_path, which):
        model_dir, good = folder
        outside = tmp_path / "outside"
        outside.mkdir()
        linked = model_dir.add(
            "linked",
            variant(DETECTOR, {"model.id": "linked"}),
            models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
            labels=["a", "b"],
        )
        name = "labels.txt" if which == "labels" else "model.onnx"
        (linked / name).rename(outside / name)
        (linked / name).symlink_to(outside / name)
        engine = make_engine(model_dir.root)
        what = "label file" if which == "labels" else "model file"
        with pytest.raises(
            VelmoraEngineError,
            match=f"^Path traversal or absolute path rejected: {what}: resolves outside the model directory",
        ):
            engine.detect([good], "linked")
        still_works(engine, good)

    def test_links_inside_the_folder_are_followed(self, make_engine, folder):
        model_dir, good = folder
        linked = model_dir.add(
            "inner",
            variant(DETECTOR, {"model.id": "inner"}),
            models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
            labels=["a", "b"],
        )
        (linked / "model.onnx").rename(linked / "real.onnx")
        (linked / "model.onnx").symlink_to("real.onnx")
        engine = make_engine(model_dir.root)
        assert len(engine.detect([good], "inner")[0].detections) == 2

    def test_floats_in_a_long_inline_table_are_not_key_dots(self, make_engine, folder):
        model_dir, good = folder
        text = render(variant(DETECTOR, {"model.id": "dist"}))
        distribution = ", ".join(f"c{i} = 0.{i + 1}" for i in range(65))
        text = text.replace("[preprocessing]", f"class_distribution = {{ {distribution} }}\n\n[preprocessing]", 1)
        folder_path = model_dir.root / "dist"
        folder_path.mkdir()
        (folder_path / "manifest.toml").write_text(text)
        models.save(models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), folder_path / "model.onnx")
        engine = make_engine(model_dir.root)
        assert [m.id for m in engine.list_models() if m.id == "dist"] == ["dist"]
        assert len(engine.detect([good], "dist")[0].detections) == 2

    def test_byte_order_marks_are_skipped(self, make_engine, folder):
        model_dir, good = folder
        path = model_dir.add(
            "bom",
            variant(DETECTOR, {"model.id": "bom"}),
            models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
            labels=["0,animal", "1,person"],
            label_format="index_name_csv",
        )
        for name in ("manifest.toml", "labels.txt"):
            (path / name).write_bytes(b"\xef\xbb\xbf" + (path / name).read_bytes())
        engine = make_engine(model_dir.root)
        result = engine.detect([good], "bom")[0]
        assert sorted(d.label for d in result.detections) == ["animal", "person"]

    @pytest.mark.parametrize(
        "postprocessing, output, output_dims, labels, classes",
        [
            ("softmax", np.zeros((1, 3)), None, 5, 3),
            ("softmax", np.zeros((1, 3)), None, 3, None),
            ("softmax", np.zeros((1, 3)), None, 2, None),  # the others are unknown_{k}
            ("softmax", np.zeros((1, 3)), [[1, "classes"]], 5, None),  # a dynamic class axis says nothing
            ("megadet_v5a", np.tile([320.0, 320.0, 10.0, 10.0, 0.0, 0.0, 0.0], (1, 4, 1)), None, 4, 2),
        ],
    )
    def test_a_label_file_longer_than_the_models_classes_warns(
        self, make_engine, folder, warnings_of, postprocessing, output, output_dims, labels, classes
    ):
        model_dir, good = folder
        method = "resize" if postprocessing == "softmax" else "letterbox"
        path = model_dir.add(
            "m",
            variant(DETECTOR, {"preprocessing.method": method, "postprocessing.method": postprocessing}),
            models.constant_outputs([output.astype(np.float32)], (640, 640), output_dims=output_dims),
            labels=[f"class{i}" for i in range(labels)],
        )
        engine = make_engine(model_dir.root)
        (engine.classify if postprocessing == "softmax" else engine.detect)([good], "m")
        expected = [
            f"label file {path / 'labels.txt'} names {labels} classes but model 'm' has {n}; the labels past class "
            f"{n - 1} are never used"
            for n in ([classes] if classes else [])
        ]
        assert warnings_of("velmora_engine.models") == expected


class TestModelOutput:
    def test_more_detections_than_a_picture_may_return_fail_that_picture(self, make_engine, folder, warnings_of):
        model_dir, good = folder
        rows = np.tile(np.array([[64, 200, 320, 440, 0.9, 0]], np.float32), (100_001, 1))[None]
        model_dir.add("flood", variant(DETECTOR, {"model.id": "flood"}), models.constant_outputs([rows], (640, 640)))
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect([good], "flood")
        assert warnings_of()[0].endswith(
            "yolo_e2e output gives 100001 detections for one picture, more than the limit of 100000"
        )
        still_works(engine, good)

    def tiled_engine(self, make_engine, model_dir, tile, **post):
        model_dir.add(
            "tiles",
            variant(
                HEATMAP,
                {
                    "preprocessing.input_size": [tile, tile],
                    "inference.tile_size": [tile, tile],
                    "inference.tile_overlap": 8,
                    **{f"postprocessing.{k}": v for k, v in post.items()},
                },
            ),
            models.heatmap_from_input((tile, tile), with_cls=False),
        )
        return make_engine(model_dir.root)

    def test_zero_threshold_finds_nothing_in_the_padding_of_edge_tiles(self, make_engine, model_dir, tmp_path):
        engine = self.tiled_engine(make_engine, model_dir, 32)
        pixels = np.zeros((50, 70, 3), np.uint8)
        pixels[20, 30, 0] = 200
        path = str(images.write(tmp_path / "dark.png", pixels))
        result = engine.detect([path], "tiles", threshold=0.0)[0]
        assert len(result.detections) == 1
        assert all(0.0 < d.confidence <= 1.0 for d in result.detections)

    @pytest.mark.parametrize(
        "threshold, text",
        [
            (float("nan"), "confidence threshold must be finite and in [0.0, 1.0], got NaN"),
            (-1.0, "confidence threshold must be finite and in [0.0, 1.0], got -1"),
        ],
    )
    def test_tiled_thresholds_are_range_checked(self, make_engine, model_dir, tmp_path, warnings_of, threshold, text):
        engine = self.tiled_engine(make_engine, model_dir, 32)
        path = str(images.write(tmp_path / "dark.png", np.zeros((40, 40, 3), np.uint8)))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect([path], "tiles", threshold=threshold)
        assert warnings_of()[0].endswith(text)

    def test_tiled_peak_threshold_from_the_manifest_is_range_checked(
        self, make_engine, model_dir, tmp_path, warnings_of
    ):
        engine = self.tiled_engine(make_engine, model_dir, 32, peak_threshold=-1.0)
        path = str(images.write(tmp_path / "dark.png", np.zeros((40, 40, 3), np.uint8)))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect([path], "tiles", threshold=0.5)
        assert warnings_of()[0].endswith("heatmap_peaks peak_threshold must be finite and in [0.0, 1.0], got -1")

    def test_heat_map_confidence_above_one_fails_the_picture(self, make_engine, model_dir, tmp_path, warnings_of):
        model_dir.add(
            "hot",
            variant(
                HEATMAP,
                {
                    "preprocessing.input_size": [32, 32],
                    "inference.tile_size": [32, 32],
                    "inference.tile_overlap": 0,
                    "preprocessing.normalization": "none",
                },
            ),
            models.heatmap_from_input((32, 32), with_cls=False),
        )
        engine = make_engine(model_dir.root)
        pixels = np.zeros((32, 32, 3), np.uint8)
        pixels[10, 10, 0] = 200  # 200 with normalisation "none": a loc value of 200
        path = str(images.write(tmp_path / "hot.png", pixels))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect([path], "hot")
        assert warnings_of()[0].endswith("tiled detector output contains scores outside [0.0, 1.0]")


class TestPictures:
    def test_jpeg_that_ends_early_at_an_end_marker_warns(self, make_engine, folder, tmp_path, caplog):
        model_dir, good = folder
        data = images.encode(images.photo_like(320, 240, 2), "JPEG", quality=90)
        start_of_scan = data.index(b"\xff\xda")
        cut = tmp_path / "cut.jpg"
        cut.write_bytes(data[: start_of_scan + 600] + b"\xff\xd9")
        engine = make_engine(model_dir.root)
        caplog.set_level(logging.WARNING, logger="velmora_engine.image")
        assert len(engine.detect([str(cut)], "yolo")) == 1
        assert [r.getMessage() for r in caplog.records if r.name == "velmora_engine.image"] == [
            f"image data of {cut} ended early; the missing part of the picture is grey"
        ]


class TestLogging:
    def test_a_raising_logging_call_is_raised_by_the_call_that_logged(self, make_engine, tmp_path):
        def broken(record):
            raise RuntimeError("filter broke")

        reports = []
        previous = sys.unraisablehook
        sys.unraisablehook = reports.append
        logger = logging.getLogger("velmora_engine.engine")
        logger.addFilter(broken)
        try:
            with pytest.raises(RuntimeError, match="^filter broke$"):
                make_engine(tmp_path, "cuda:0")
        finally:
            logger.removeFilter(broken)
            sys.unraisablehook = previous
        assert reports == []
        make_engine(tmp_path, "cpu")  # the refused engine freed its slot

    def test_a_ctrl_c_inside_a_logging_call_ends_the_batch(self, make_engine, folder):
        model_dir, good = folder
        engine = make_engine(model_dir.root)
        seen = []

        def interrupting(record):
            seen.append(record.getMessage())
            raise KeyboardInterrupt

        logger = logging.getLogger("velmora_engine.python")
        logger.addFilter(interrupting)
        logger.setLevel(logging.WARNING)
        try:
            with pytest.raises(KeyboardInterrupt):
                engine.detect(["/missing.jpg"] * 1000 + [good], "yolo")
        finally:
            logger.removeFilter(interrupting)
            logger.setLevel(logging.NOTSET)
        assert seen == ["skipping /missing.jpg: Image file not found: /missing.jpg"]  # stopped at once
        still_works(engine, good)


class TestProcesses:
    PREAMBLE = """
        import os, sys, signal, time
        import numpy as np
        from pathlib import Path
        from support import images, models
        from support.fixtures import ModelDir
        from support.manifests import DETECTOR
        import velmora_engine
        root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path({root!r})
        picture = str(root / "good.jpg")
        engine = velmora_engine.PyEngine("cpu", str(root / "models"))
        engine.detect([picture], "yolo")
    """

    @pytest.fixture
    def root(self, folder, tmp_path):
        model_dir, good = folder
        os.replace(good, model_dir.root.parent / "good.jpg")
        return model_dir.root.parent

    def run(self, root, body, timeout=120, **env):
        return run_python(
            textwrap.dedent(self.PREAMBLE).format(root=str(root)) + textwrap.dedent(body), timeout=timeout, **env
        )

    # GCC 12's AddressSanitizer takes no lock of its allocator around fork(): a child forked while
    # another thread (one of ONNX Runtime's, say) is inside malloc waits for that lock forever (seen: the child's
    # only thread in SizeClassAllocator64::GetFromAllocator, from Python's free at exit). The
    # normal build runs these cases.
    @pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")), reason="the sanitizer's allocator is not fork-safe")
    @pytest.mark.parametrize("before_fork", ["keep", "drop", "use"])
    def test_fork_children_exit_promptly_with_their_status(self, root, before_fork):
        result = self.run(
            root,
            f"""
            if {before_fork!r} == "drop":
                del engine
            pid = os.fork()
            if pid == 0:
                if {before_fork!r} == "use":
                    try:
                        engine.detect([picture], "yolo")
                    except velmora_engine.VelmoraEngineError as e:
                        print("child:", e, flush=True)
                sys.exit(7)
            for _ in range(300):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    print("exit", os.waitstatus_to_exitcode(status))
                    break
                time.sleep(0.1)
            else:
                os.kill(pid, signal.SIGKILL)
                print("hung")
        """,
        )
        assert "exit 7" in result.stdout, result.stdout + result.stderr
        if before_fork == "use":
            assert "child: ONNX Runtime error: ONNX Runtime was started before this process was forked" in result.stdout

    def test_fork_while_another_thread_runs_a_model_does_not_hang_the_child(self, root):
        result = self.run(
            root,
            """
            import threading
            stop = False
            def busy():
                while not stop:
                    engine.detect([picture] * 5, "yolo")
            worker = threading.Thread(target=busy)
            worker.start()
            outcomes = []
            for _ in range(4):
                pid = os.fork()
                if pid == 0:
                    try:
                        engine.detect([picture], "yolo")
                        os._exit(0)
                    except velmora_engine.VelmoraEngineError:
                        os._exit(3)
                for _ in range(300):
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        outcomes.append(os.waitstatus_to_exitcode(status))
                        break
                    time.sleep(0.05)
                else:
                    os.kill(pid, signal.SIGKILL)
                    outcomes.append("hung")
            stop = True
            worker.join()
            print(outcomes)
        """,
        )
        assert result.stdout.strip() == "[3, 3, 3, 3]", result.stdout + result.stderr

    def test_multiprocessing_fork_raises_a_clear_error_and_spawn_works(self, root):
        result = self.run(
            root,
            """
            import multiprocessing as mp
            from worker_support import detect_in_worker
            with mp.get_context("fork").Pool(1) as pool:
                try:
                    pool.apply(detect_in_worker, (str(root),))
                    print("fork: ran")
                except Exception as e:
                    print("fork:", type(e).__name__, str(e)[:60])
            with mp.get_context("spawn").Pool(1) as pool:
                print("spawn:", pool.apply(detect_in_worker, (str(root),)))
        """,
        )
        assert "fork: VelmoraEngineError ONNX Runtime error: ONNX Runtime was started before" in result.stdout, (
            result.stdout + result.stderr
        )
        assert "spawn: 2" in result.stdout

    def test_sigint_without_a_callback_stops_the_batch(self, root):
        result = self.run(
            root,
            """
            import threading
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            returned = None
            try:
                returned = engine.detect([picture] * 5000, "yolo")
            except KeyboardInterrupt:
                print("interrupted inside the call:", returned is None)
        """,
        )
        assert "interrupted inside the call: True" in result.stdout, result.stdout + result.stderr

    def test_daemon_thread_inside_a_batch_at_exit_does_not_crash(self, root):
        result = self.run(
            root,
            """
            import logging, threading
            logging.basicConfig(level=logging.WARNING)
            def forever():
                while True:
                    engine.detect([picture, "/missing.jpg"] * 50, "yolo", progress_callback=lambda *a: None)
            threading.Thread(target=forever, daemon=True).start()
            time.sleep(0.5)
            print("main done", flush=True)
        """,
            ASAN_OPTIONS="detect_leaks=0",
        )  # the daemon thread's call is abandoned by design
        assert result.returncode == 0, result.stderr[-2000:]
        assert "main done" in result.stdout
        assert "terminate" not in result.stderr


BATCH_CALLS = {
    "detect": 'engine.detect([picture, "/missing.jpg"] * 20, "yolo")',
    "tiled detect": 'engine.detect([picture, "/missing.jpg"] * 20, "tiles")',
    "classify": 'engine.classify([picture, "/missing.jpg"] * 20, "colours")',
    "pipeline": 'engine.pipeline([picture, "/missing.jpg"] * 20, "yolo", "colours")',
    "detect_audio mel": 'engine.detect_audio([recording, "/missing.wav"] * 5, "mel")',
    "detect_audio raw": 'engine.detect_audio([recording, "/missing.wav"] * 5, "raw")',
}


@pytest.fixture(scope="module")
def every_kind(tmp_path_factory):
    """A model of every kind, a picture and a long recording, for batch calls in child processes."""
    from support import audio
    from support.fixtures import ModelDir
    from support.manifests import COLOUR_CLASSIFIER, RAW_AUDIO, SMALL_MEL_DETECTOR

    root = tmp_path_factory.mktemp("every_kind")
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "yolo", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    model_dir.add(
        "tiles",
        variant(
            HEATMAP,
            {"preprocessing.input_size": [32, 32], "inference.tile_size": [32, 32], "inference.tile_overlap": 0},
        ),
        models.heatmap_from_input((32, 32), with_cls=False),
        labels=["animal"],
    )
    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier((32, 32)), labels=["red", "green", "blue"])
    model_dir.add(
        "mel",
        SMALL_MEL_DETECTOR,
        audio.mel_detector(32, scale=0.0, bias=2.0),
        labels=["frog"],
    )
    model_dir.add(
        "raw",
        variant(
            RAW_AUDIO,
            {
                "preprocessing.sample_rate": 16000,
                "preprocessing.window_samples": 16000,
                "inference.segment_duration_s": 1.0,
                "inference.segment_stride_s": 1.0,
            },
        ),
        audio.raw_classifier(16000, np.zeros((3, 2))),
    )
    images.write(root / "good.jpg", images.photo_like(320, 240, 1))
    audio.write_wav(root / "long.wav", audio.to_int16(audio.tone(20 * 60.0, 16000, seed=3)), 16000)
    return root


CHILD = """
    import logging, os, signal, sys, threading, time
    import velmora_engine
    root = {root!r}
    picture, recording = os.path.join(root, "good.jpg"), os.path.join(root, "long.wav")
    engine = velmora_engine.PyEngine("cpu", os.path.join(root, "models"))
"""


class TestShutdownAndSignals:
    @pytest.mark.parametrize("call", list(BATCH_CALLS), ids=list(BATCH_CALLS))
    def test_a_daemon_thread_inside_every_batch_call_at_exit(self, every_kind, call):
        for _ in range(3):
            result = run_python(
                textwrap.dedent(CHILD).format(root=str(every_kind))
                + textwrap.dedent(f"""
                logging.basicConfig(level=logging.WARNING)
                def forever():
                    while True:
                        {BATCH_CALLS[call]}
                threading.Thread(target=forever, daemon=True).start()
                time.sleep(0.4)
                print("main done", flush=True)
            """),
                ASAN_OPTIONS="detect_leaks=0",
            )  # the daemon thread's call is abandoned by design
            assert result.returncode == 0, result.stderr[-2000:]
            assert "main done" in result.stdout and "terminate" not in result.stderr

    def test_ctrl_c_stops_an_audio_batch(self, every_kind):
        result = run_python(
            textwrap.dedent(CHILD).format(root=str(every_kind))
            + textwrap.dedent("""
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(1.0, interrupt).start()
            returned = None
            try:
                returned = engine.detect_audio([recording] * 5, "mel")
            except KeyboardInterrupt:
                print(f"interrupted inside the call after {time.monotonic() - sent[0]:.3f} s", returned is None)
        """)
        )
        assert "interrupted inside the call after" in result.stdout and result.stdout.strip().endswith("True"), (
            result.stdout + result.stderr[-2000:]
        )
        print(result.stdout.strip())  # the latency, for the record (-s shows it)


class TestStress:
    def test_eight_threads_of_mixed_calls_agree_with_one(self, make_engine, folder, tmp_path):
        import faulthandler

        faulthandler.dump_traceback_later(240, exit=True)
        model_dir, good = folder
        model_dir.add(
            "colours",
            variant(
                DETECTOR,
                {
                    "model.id": "colours",
                    "preprocessing.method": "resize",
                    "preprocessing.input_size": [32, 32],
                    "postprocessing.method": "softmax",
                },
            ),
            models.colour_classifier((32, 32)),
            labels=["red", "green", "blue"],
        )
        engine = make_engine(model_dir.root)
        pictures = [
            good,
            str(images.write(tmp_path / "red.png", np.full((40, 60, 3), (200, 10, 10), np.uint8))),
            "/missing.jpg",
        ]

        def one_round(i):
            if i % 3 == 0:
                return [len(r.detections) for r in engine.detect(pictures, "yolo")]
            if i % 3 == 1:
                return [r.classifications[0].label for r in engine.classify(pictures, "colours")]

            def raising(index, total, path):
                raise ValueError("stop")

            try:
                engine.detect(pictures, "yolo", progress_callback=raising)
            except ValueError:
                return "raised"
            return "not raised"

        expected = [one_round(i) for i in range(3)]
        failures = []

        def worker(seed):
            for n in range(50):
                i = (seed + n) % 3
                got = one_round(i)
                if got != expected[i]:
                    failures.append((i, got))

        threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []


class TestLeaks:
    @measures_memory
    def test_memory_and_objects_stay_flat_over_many_calls(self, make_engine, folder, tmp_path):
        import tracemalloc

        model_dir, good = folder
        small = str(images.write(tmp_path / "small.jpg", images.photo_like(64, 48, 3)))
        engine = make_engine(model_dir.root)

        def rss_kib():
            for line in Path("/proc/self/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

        for _ in range(500):
            engine.detect([small], "yolo")
        gc.collect()
        before_objects = len(gc.get_objects())
        tracemalloc.start()
        # Two windows of 5,000 calls: a leak grows the process in both, while a one-off step (the
        # allocator or the kernel settling a page run, seen when other test stages load the
        # machine) grows one. 2 MiB a window is a leak of about 400 bytes a call.
        grown = []
        for _ in range(2):
            before_rss = rss_kib()
            for _ in range(5_000):
                engine.detect([small], "yolo")
            gc.collect()
            grown.append(rss_kib() - before_rss)
        traced, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert min(grown) < 2048, grown
        assert len(gc.get_objects()) - before_objects < 100
        assert traced < 256 * 1024


class TestRunMemory:
    @measures_memory
    @pytest.mark.parametrize("caller", ["main thread", "worker thread"])
    def test_runs_reuse_the_memory_of_their_intermediate_tensors(self, make_engine, model_dir, tmp_path, caller):
        # A run holding 32 planes of 640 x 640 floats (52 MB, 12,800 pages) in between: were that
        # memory mapped afresh every run, as malloc does with blocks this large, every detect()
        # would fault all of it in again. (A worker thread's malloc arena maps such blocks afresh
        # whatever its thresholds, so both callers are asked.)
        model_dir.add(
            "wide",
            DETECTOR,
            models.constant_outputs([np.array(ROWS, np.float32)], (640, 640), intermediate_channels=32),
            labels=["animal", "person"],
        )
        picture = str(images.write(tmp_path / "p.jpg", images.photo_like(640, 480, 2)))
        engine = make_engine(model_dir.root)
        faults = []

        def calls():
            for _ in range(3):
                engine.detect([picture], "wide")
            for _ in range(5):
                before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                assert len(engine.detect([picture], "wide")[0].detections) == 2
                faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)

        if caller == "main thread":
            calls()
        else:
            worker = threading.Thread(target=calls)
            worker.start()
            worker.join()
        assert len(faults) == 5
        assert sorted(faults)[2] < 1600, faults


@pytest.mark.skipif(not os.environ.get("VELMORA_SANITIZED"), reason="only in the sanitizer run")
class TestSanitizerCanary:
    def test_a_planted_overflow_is_caught(self):
        result = run_python("""
            import ctypes
            buffer = ctypes.create_string_buffer(4096)
            ctypes.memmove(buffer, b"x" * 8192, 8192)
            print("not caught")
        """)
        assert "heap-buffer-overflow" in result.stderr and "not caught" not in result.stdout

    def test_the_sanitized_module_is_the_one_under_test(self):
        import velmora_engine

        assert "asan" in velmora_engine.__file__


def _write(folder, name, data):
    path = folder / name
    path.write_bytes(data) if isinstance(data, bytes) else path.write_text(data)
    return str(path)


# One row per hostile input: how to make it, the call, and the exact start of what must come out.
# After each row the same engine must still detect on a good picture.
BAD_INPUTS = [
    # pictures: a per-file failure, the batch fails only because every file failed
    ("empty file", lambda d, m: ([_write(d, "e.jpg", b"")], "yolo"), "All files failed processing."),
    ("text named .jpg", lambda d, m: ([_write(d, "t.jpg", "hello")], "yolo"), "All files failed processing."),
    (
        "truncated PNG header",
        lambda d, m: ([_write(d, "h.png", b"\x89PNG\r\n\x1a\n\0\0")], "yolo"),
        "All files failed processing.",
    ),
    ("directory", lambda d, m: ([str(d)], "yolo"), "All files failed processing."),
    # models and manifests: the load fails before any file
    ("unknown model", lambda d, m: ([], "absent"), "Model manifest not found: "),
    ("traversal in the id", lambda d, m: ([], "../yolo"), "Path traversal or absolute path rejected: model_id: parent"),
    ("manifest is binary", lambda d, m: ([], m("bin", b"\xff\xfe\0\x01")), "IO error: stream did not contain valid"),
    ("manifest with a NUL", lambda d, m: ([], m("nul", '[model]\nid = "a\0"\n')), "TOML parse error: "),
    (
        "manifest of a pipeline",
        lambda d, m: ([], m("pipe", '[pipeline]\nid = "p"\n')),
        "Expected model manifest ([model] section), found pipeline manifest",
    ),
    (
        "model file is not ONNX",
        lambda d, m: ([], m("junk", render(variant(DETECTOR, {"model.id": "junk"})), onnx=b"not a model")),
        "ONNX Runtime error: ",
    ),
    (
        "model output of the wrong shape",
        lambda d, m: (
            [],
            m(
                "shape",
                render(variant(DETECTOR, {"model.id": "shape"})),
                onnx=models.constant_outputs([np.zeros((1, 5, 5))], (640, 640)),
            ),
        ),
        "Model 'shape' output shape [1, 5, 5] does not match expected postprocessing method 'yolo_e2e'.",
    ),
    (
        "labels missing",
        lambda d, m: (
            [],
            m(
                "nolabels",
                render(
                    variant(
                        DETECTOR, {"model.id": "nolabels", "labels.file": "none.txt", "labels.format": "one_per_line"}
                    )
                ),
                onnx=models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
            ),
        ),
        "Label file not found: ",
    ),
    (
        "labels with a bad index",
        lambda d, m: (
            [],
            m(
                "badindex",
                render(
                    variant(
                        DETECTOR, {"model.id": "badindex", "labels.file": "l.csv", "labels.format": "index_name_csv"}
                    )
                ),
                onnx=models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
                extra={"l.csv": "x,animal\n"},
            ),
        ),
        "Invalid label file format: ",
    ),
    # sizes that can never fit: the model fails once, by name, not every file for want of memory
    (
        "impossible input size",
        lambda d, m: ([], m("huge", render(variant(DETECTOR, {"preprocessing.input_size": [100000, 100000]})))),
        "Invalid manifest: input_size [100000, 100000] exceeds the limit of 16384 pixels a side",
    ),
    (
        "impossible audio window",
        lambda d, m: ([], m("long", render(variant(MEL_DETECTOR, {"inference.segment_duration_s": 1e6})))),
        "Invalid manifest: segment_duration_s × sample_rate (1000000 × 16000 = 16000000000 samples) exceeds",
    ),
    (
        "impossible sample rate",
        lambda d, m: ([], m("fast", render(variant(MEL_DETECTOR, {"preprocessing.sample_rate": 4000000000})))),
        "Invalid manifest: sample_rate (4000000000) exceeds the limit of 768000 Hz",
    ),
    # API misuse
    (
        "classifier asked to detect",
        lambda d, m: (
            [],
            m(
                "cls",
                render(
                    variant(
                        DETECTOR,
                        {"model.id": "cls", "preprocessing.method": "resize", "postprocessing.method": "softmax"},
                    )
                ),
                onnx=models.colour_classifier((640, 640)),
            ),
        ),
        "All files failed processing.",
    ),
]


class TestBadInputTable:
    @pytest.mark.parametrize("name, make, expected", BAD_INPUTS, ids=[row[0] for row in BAD_INPUTS])
    def test_each_bad_input_has_its_outcome_and_the_engine_goes_on(
        self, make_engine, folder, tmp_path, name, make, expected
    ):
        model_dir, good = folder
        pictures = tmp_path / "bad"
        pictures.mkdir()

        def model(model_id, manifest, onnx=None, extra=None):
            path = model_dir.root / model_id
            path.mkdir()
            _write(path, "manifest.toml", manifest)
            if isinstance(onnx, bytes):
                _write(path, "model.onnx", onnx)
            elif onnx is not None:
                models.save(onnx, path / "model.onnx")
            for file_name, text in (extra or {}).items():
                _write(path, file_name, text)
            return model_id

        paths, model_id = make(pictures, model)
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError) as raised:
            engine.detect(paths or [good], model_id)
        assert str(raised.value).startswith(expected), str(raised.value)
        still_works(engine, good)


# ---- the command-line tool: documents read back, and the files it writes ------------------------------
# Documents handed to `convert` and `merge` may be edited or hostile; the files beside an output (its
# lock, its run store, temporaries) may be links planted there. Each case is refused by name, or
# written only where it belongs, and what a planted link points to is left as it was.

PICTURE = {
    "file": "cam1/a.jpg",
    "deployment": "cam1",
    "event": "cam1#1",
    "datetime": "2024-06-01T10:00:00",
    "detections": [{"bbox": [0.1, 0.2, 0.3, 0.4], "category": "1", "conf": 0.9}],
    "height": 120,
    "width": 160,
}
VIDEO = {  # a video's record: each detection on one of the frames analysed
    **PICTURE,
    "file": "cam1/a.mp4",
    "detections": [{**PICTURE["detections"][0], "frame_number": 10, "frame_time_s": 1.0}],
    "frame_rate": 10.0,
    "frames_processed": [0, 10],
    "frame_times_s": [0.0, 1.0],
}
RECORDING = {
    "file": "site/dawn.wav",
    "model": "frogs",
    "duration_s": 5.0,
    "sample_rate": 16000,
    "window_s": 3.0,
    "stride_s": 1.0,
    "segments": [
        {
            "start_s": 0.0,
            "end_s": 3.0,
            "confidence": 0.9,
            "classes": [{"category": "1", "label": "frog", "confidence": 0.9}],
        }
    ],
}


def tool_document(path, records, completed="2024-06-02T08:00:00+00:00"):
    """A document in this tool's layout (a record to a line); a record given as text is that line."""
    from velmora_engine import documents

    sound = any(isinstance(r, dict) and "segments" in r for r in records)
    info = {"format_version": "1.5", "detector": "frogs" if sound else "det", "detection_completion_time": completed}
    if not sound:
        info["detector_metadata"] = {"output_threshold": 0.005}
    info.update({"tool": "velmora_engine", "models": {}})
    texts = (r if isinstance(r, str) else json.dumps(r) for r in records)
    with open(path, "w", encoding="utf-8") as out:
        documents.write_json_object(
            out,
            [
                ("info", info),
                ("sound_categories", {"1": "frog"}) if sound else ("detection_categories", {"1": "animal"}),
                ("recordings" if sound else "images", documents.Streamed(texts)),
            ],
        )
    return path


def changed(record, keys, value):
    """A copy of `record` with the value at `keys` (a path of keys and indexes) replaced."""
    record = json.loads(json.dumps(record))
    inner = record
    for key in keys[:-1]:
        inner = inner[key]
    inner[keys[-1]] = value
    return record


# (the bad second record of a document, what the refusal says is wrong with it)
CRAFTED_RECORDS = {
    "NaN box": (changed(PICTURE, ("detections", 0, "bbox", 0), float("nan")), "a detection's box coordinate is NaN"),
    "infinite confidence": (
        changed(PICTURE, ("detections", 0, "conf"), float("inf")),
        "a detection's confidence is Infinity",
    ),
    "no category number": (
        changed(PICTURE, ("detections", 0, "category"), "deer"),
        'a detection\'s category is "deer"',
    ),
    "month 13": (changed(PICTURE, ("datetime",), "2024-13-01T10:00:00"), 'its capture time "2024-13-01T10:00:00"'),
    "February 31": (changed(PICTURE, ("datetime",), "2024-02-31T10:00:00"), 'its capture time "2024-02-31T10:00:00"'),
    "time as a number": (changed(PICTURE, ("datetime",), 17), "its capture time 17 is not a date and time"),
    "negative width": (changed(PICTURE, ("width",), -1), "its width is -1, not a number of pixels"),
    "NaN segment start": (
        changed(RECORDING, ("segments", 0, "start_s"), float("nan")),
        "a segment's start_s is NaN",
    ),
    "segment without classes": (changed(RECORDING, ("segments", 0, "classes"), None), "a segment's classes is null"),
    "detection off the frames": (
        changed(VIDEO, ("detections", 0, "frame_number"), 5),
        "a detection's frame_number is 5, not a frame it analysed",
    ),
    "a frame without its time": (changed(VIDEO, ("frame_times_s",), [0.0]), "it lists 2 frames analysed and 1 frame"),
    "frames out of order": (changed(VIDEO, ("frames_processed",), [10, 0]), "its frames_processed are not in rising"),
    "NaN frame time": (changed(VIDEO, ("frame_times_s", 1), float("nan")), "a time of its frame_times_s is NaN"),
}


class TestCraftedDocuments:
    @pytest.mark.parametrize("bad, wrong", CRAFTED_RECORDS.values(), ids=CRAFTED_RECORDS)
    def test_a_bad_record_is_named_with_what_is_wrong(self, tmp_path, bad, wrong):
        good = RECORDING if "segments" in bad else PICTURE
        source = tool_document(tmp_path / "season.json", [good, changed(bad, ("file",), "cam1/b.jpg")])
        run = cli("convert", source, "--format", "csv", "--output", tmp_path / "out.csv", cwd=tmp_path)
        assert run.returncode == 2, run.stderr
        assert f"{source}: the record of cam1/b.jpg (record 2) is not one this tool writes: {wrong}" in run.stderr
        assert not (tmp_path / "out.csv").exists()

    def test_a_line_that_is_no_record_is_named(self, tmp_path):
        source = tool_document(tmp_path / "season.json", [PICTURE, '{"file": "cam1/b.jpg", '])
        run = cli("convert", source, "--format", "csv", "--output", tmp_path / "out.csv", cwd=tmp_path)
        assert run.returncode == 2 and "is not a record of this tool" in run.stderr, run.stderr
        assert "Traceback" not in run.stderr and not (tmp_path / "out.csv").exists()


# (a recording's name in a document, where its Audacity track goes below the tracks' folder; None: refused)
TRACK_NAMES = [
    ("../../x.wav", None),
    ("site/../../../x.wav", None),
    ("..", None),
    ("/../x.wav", None),
    ("/data/site/x.wav", "data/site/x.wav.txt"),  # an absolute name stays below the folder too
    ("./site//x.wav", "site/x.wav.txt"),
]


class TestDocumentNamesAsPaths:
    @pytest.mark.parametrize("name, track", TRACK_NAMES)
    def test_a_track_is_written_only_below_its_folder(self, tmp_path, name, track):
        work = tmp_path / "a" / "b"
        work.mkdir(parents=True)
        source = tool_document(work / "sound.json", [changed(RECORDING, ("file",), name)])
        run = cli("convert", source, "--format", "audacity", "--output", work / "tracks.txt", cwd=work)
        if track is None:
            assert run.returncode == 2 and f"the recording name {name!r} does not name a file below" in run.stderr
            assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == [
                "a",
                "a/b",
                "a/b/sound.json",
            ]
        else:
            assert run.returncode == 0, run.stderr
            assert (work / "tracks.txt").read_text() == track + "\n"
            assert (work / "tracks" / track).read_text() == "0.0\t3.0\tfrog\n"

    def test_a_convert_clears_what_a_stopped_one_left(self, tmp_path):
        source = tool_document(tmp_path / "sound.json", [RECORDING])
        left = [tmp_path / ".tracks.txt.tmp-4242", tmp_path / "tracks" / "site" / ".dawn.wav.txt.tmp-4242"]
        for path in left:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("half a document")
        cli("convert", source, "--format", "audacity", "--output", tmp_path / "tracks.txt", cwd=tmp_path, check_code=0)
        assert [p for p in left if p.exists()] == []
        assert sorted(p.name for p in tmp_path.rglob("*")) == [
            "dawn.wav.txt",
            "site",
            "sound.json",
            "tracks",
            "tracks.txt",
        ]


class TestTimes:
    def test_convert_keeps_the_source_documents_time(self, tmp_path):
        source = tool_document(tmp_path / "season.json", [PICTURE], completed="2020-01-02T03:04:05+00:00")
        cli("convert", source, "--format", "coco", "--output", tmp_path / "c.json", cwd=tmp_path, check_code=0)
        assert json.loads((tmp_path / "c.json").read_text())["info"]["detection_completion_time"] == (
            "2020-01-02T03:04:05+00:00"
        )

    @pytest.mark.parametrize("format_name", ["megadet", "coco"])
    def test_merge_takes_the_time_of_the_last_shard_completed(self, tmp_path, format_name):
        early = tool_document(tmp_path / "early.json", [PICTURE], completed="2024-06-02T08:00:00+00:00")
        late = tool_document(
            tmp_path / "late.json", [changed(PICTURE, ("file",), "cam1/b.jpg")], completed="2024-06-03T09:00:00+00:00"
        )
        if format_name == "coco":
            for part in (early, late):
                cli(
                    "convert",
                    part,
                    "--format",
                    "coco",
                    "--output",
                    part.with_suffix(".coco"),
                    cwd=tmp_path,
                    check_code=0,
                )
            early, late = early.with_suffix(".coco"), late.with_suffix(".coco")
        for order in ([early, late], [late, early]):
            cli("merge", *order, "--format", format_name, "--output", tmp_path / "m.json", cwd=tmp_path, check_code=0)
            info = json.loads((tmp_path / "m.json").read_text())["info"]
            assert info["detection_completion_time"] == "2024-06-03T09:00:00+00:00"


def plant(path, kind, target):
    if kind == "a symbolic link":
        path.symlink_to(target)
    elif kind == "a named pipe":
        os.mkfifo(path)
    else:
        path.mkdir()


# (the file beside the output, what stands there, the command)
ODD_FILES = [
    ("o.json.lock", "a symbolic link", "detect"),
    ("o.json.lock", "a named pipe", "detect"),
    ("o.json.lock", "a folder", "detect"),
    ("o.json.lock", "a symbolic link", "convert"),
    ("o.json.run", "a symbolic link", "detect"),
    ("o.json.run", "a symbolic link", "detect --restart"),
    ("o.json.run-wal", "a symbolic link", "detect"),
]


class TestFilesBesideTheOutput:
    @pytest.mark.parametrize("name, kind, command", ODD_FILES)
    def test_what_is_not_a_regular_file_is_refused_and_left_as_it_is(self, folder, tmp_path, name, kind, command):
        model_dir, good = folder
        work = tmp_path / "work"
        work.mkdir()
        precious = tmp_path / "precious.txt"
        precious.write_text("precious")
        plant(work / name, kind, precious)
        if command == "convert":
            source = tool_document(tmp_path / "season.json", [PICTURE])
            args = ["convert", source, "--format", "csv"]
        else:
            args = [*command.split(), "--models", model_dir.root, "--model", "yolo", good, "--quiet"]
        run = cli(*args, "--output", work / "o.json", cwd=tmp_path)
        assert run.returncode == 2, run.stderr
        assert f"{work / name} is {kind}, not " in run.stderr and "it is left as it is" in run.stderr
        assert precious.read_text() == "precious"
        assert not (work / "o.json").exists()
        assert os.path.lexists(work / name) and (kind != "a symbolic link" or (work / name).is_symlink())

    def test_a_replaced_document_keeps_its_mode_and_its_temporary_follows_no_link(self, tmp_path):
        from velmora_engine import documents

        output = tmp_path / "d.csv"
        output.write_text("old")
        output.chmod(0o640)
        precious = tmp_path / "precious.txt"
        precious.write_text("precious")
        temporary = tmp_path / f".d.csv.tmp-{os.getpid()}"
        temporary.symlink_to(precious)
        documents.write_atomically(output, "new")
        assert output.read_text() == "new" and stat.S_IMODE(output.stat().st_mode) == 0o640
        assert precious.read_text() == "precious" and not os.path.lexists(temporary)
