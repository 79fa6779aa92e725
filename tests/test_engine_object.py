import gc
import inspect
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import measures_memory

import velmora_engine
from velmora_engine import PyEngine, VelmoraEngineError
from velmora_engine import _velmora_engine_core as core

SINGLE_ENGINE = "Engine already created. ORT Environment is process-global; only one Engine allowed."


class TestDeviceParsing:
    @pytest.mark.parametrize(
        "device",
        [
            "cpu",
            "CPU",
            "Auto",
            "auto",
            "GPU",
            "gpu",
            "cuda",
            "cuda:0",
            "cuda:+2",
            "CUDA:7",
            "cuda:007",
            "cuda:4294967295",
        ],
    )
    def test_accepted_devices_run_on_cpu(self, make_engine, tmp_path, device):
        engine = make_engine(tmp_path, device)
        assert engine.active_device() == "cpu"

    @pytest.mark.parametrize(
        "device, message",
        [
            (" cpu", "Unknown device ' cpu'. Use: auto, cpu, cuda, cuda:N, openvino, openvino:GPU, openvino:NPU"),
            ("tpu", "Unknown device 'tpu'. Use: auto, cpu, cuda, cuda:N, openvino, openvino:GPU, openvino:NPU"),
            ("", "Unknown device ''. Use: auto, cpu, cuda, cuda:N, openvino, openvino:GPU, openvino:NPU"),
            ("cuda0", "Unknown device 'cuda0'. Use: auto, cpu, cuda, cuda:N, openvino, openvino:GPU, openvino:NPU"),
            ("cuda:", "Invalid CUDA device index: cuda:"),
            ("cuda:-1", "Invalid CUDA device index: cuda:-1"),
            ("cuda:1 ", "Invalid CUDA device index: cuda:1 "),
            ("cuda:4294967296", "Invalid CUDA device index: cuda:4294967296"),
            ("CUDA:x", "Invalid CUDA device index: cuda:x"),
            ("cuda:+", "Invalid CUDA device index: cuda:+"),
            ("cuda:++1", "Invalid CUDA device index: cuda:++1"),
        ],
    )
    def test_rejected_devices_raise_runtime_error(self, tmp_path, device, message):
        with pytest.raises(RuntimeError) as info:
            PyEngine(device, str(tmp_path))
        assert str(info.value) == message
        assert not isinstance(info.value, VelmoraEngineError)
        # Nothing was created: an engine can be made right away.
        engine = PyEngine("cpu", str(tmp_path))
        del engine

    def test_unicode_lower_casing_is_full(self, tmp_path):
        # 'İ' lower-cases to 'i' plus a combining dot, so this is not "cpu".
        with pytest.raises(RuntimeError, match="^Unknown device 'CPU\u0130'"):
            PyEngine("CPU\u0130", str(tmp_path))

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((1, "m"), {}),
            (("cpu",), {}),
            (("cpu", b"m"), {}),
            (("cpu", "m", "x"), {}),
            ((), {"device": "cpu", "dir": "m"}),
        ],
    )
    def test_bad_arguments_raise_type_error(self, args, kwargs):
        with pytest.raises(TypeError):
            PyEngine(*args, **kwargs)

    def test_keywords_are_accepted(self, tmp_path):
        engine = PyEngine(model_dir=str(tmp_path), device="cpu")
        assert engine.active_device() == "cpu"


class TestIntraOpThreads:
    @pytest.mark.parametrize(
        "value, error, message",
        [
            (0, ValueError, "between 1 and 256, got 0"),
            (257, ValueError, "got 257"),
            (-1, OverflowError, "out of range"),
            (True, TypeError, "not bool"),
            ("2", TypeError, "must be int"),
        ],
    )
    def test_bad_values_are_refused(self, tmp_path, value, error, message):
        with pytest.raises(error, match=message):
            PyEngine("cpu", str(tmp_path), intra_op_threads=value)

    def test_default_follows_the_affinity_mask_and_the_setting_wins(self, tmp_path):
        # One allowed CPU gives one thread; the pool ONNX Runtime starts for a model run has the
        # size asked for (n - 1 workers beside the caller). The first round only starts the
        # threads every process has after its first picture (the buffer pool's reaper).
        result = run_python(
            f"""
            import os, numpy as np
            os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
            from support import models
            from support.fixtures import ModelDir
            from support.manifests import DETECTOR
            import velmora_engine
            from PIL import Image
            root = ModelDir(__import__("pathlib").Path({str(tmp_path / "models")!r}))
            root.add("det", DETECTOR, models.constant_outputs([np.zeros((1, 6), np.float32)], (640, 640)))
            Image.new("RGB", (64, 48)).save({str(tmp_path / "p.png")!r})
            counts = []
            for threads in (None, None, 3):
                engine = velmora_engine.PyEngine("cpu", str(root.root), intra_op_threads=threads)
                before = len(os.listdir("/proc/self/task"))
                engine.detect([{str(tmp_path / "p.png")!r}], "det")
                counts.append((engine.intra_op_threads, len(os.listdir("/proc/self/task")) - before))
                del engine
            print(counts[1:])
        """,
            PYTHONPATH=str(Path(__file__).parent),
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "[(1, 0), (3, 2)]"


class TestSessions:
    @pytest.mark.parametrize(
        "value, error, message",
        [
            (0, ValueError, "sessions must be between 1 and 64, got 0"),
            (65, ValueError, "got 65"),
            (-1, OverflowError, "out of range"),
            (True, TypeError, "sessions must be an int, not bool"),
            (None, TypeError, "must be int"),
            (2.0, TypeError, "must be int"),
        ],
    )
    def test_bad_values_are_refused(self, tmp_path, value, error, message):
        with pytest.raises(error, match=message):
            PyEngine("cpu", str(tmp_path), sessions=value)

    def test_shown_and_the_intra_op_default_shares_the_usable_cpus(self, tmp_path):
        if len(os.sched_getaffinity(0)) < 2:
            pytest.skip("needs two CPUs to share between sessions")
        result = run_python(
            f"""
            import os
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
            import velmora_engine
            for options in ({{}}, {{"sessions": 2}}, {{"sessions": 3}}, {{"sessions": 2, "intra_op_threads": 3}}):
                engine = velmora_engine.PyEngine("cpu", {str(tmp_path)!r}, **options)
                print(engine.sessions, engine.intra_op_threads, repr(engine))
                del engine
        """
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            f"1 2 PyEngine(device='cpu', model_dir='{tmp_path}')",
            f"2 1 PyEngine(device='cpu', model_dir='{tmp_path}', sessions=2)",
            f"3 1 PyEngine(device='cpu', model_dir='{tmp_path}', sessions=3)",
            f"2 3 PyEngine(device='cpu', model_dir='{tmp_path}', sessions=2)",
        ]


class TestSingleEngine:
    def test_second_engine_is_refused_until_the_first_is_collected(self, tmp_path):
        first = PyEngine("cpu", str(tmp_path))
        with pytest.raises(VelmoraEngineError) as info:
            PyEngine("cpu", str(tmp_path))
        assert str(info.value) == SINGLE_ENGINE
        assert info.value.args == (SINGLE_ENGINE,)
        assert first.active_device() == "cpu"  # untouched
        del first
        gc.collect()
        second = PyEngine("auto", str(tmp_path))
        assert second.active_device() == "cpu"

    def test_construction_over_missing_directory_succeeds(self, make_engine, tmp_path):
        engine = make_engine(tmp_path / "does" / "not" / "exist")
        assert engine.active_device() == "cpu"

    @measures_memory
    def test_create_and_drop_keeps_memory_flat(self, tmp_path):
        def rss_kib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

        def growth_over_1000_engines():
            before = rss_kib()
            for _ in range(1000):
                engine = PyEngine("cuda:1", str(tmp_path))
                repr(engine)
                del engine
            return rss_kib() - before

        for _ in range(100):
            PyEngine("cpu", str(tmp_path))
        # Twice: an idle buffer pool given back to the system (with the allocator trimmed) by the
        # reaper during one of them makes the heap refault its working set; a leak grows in both.
        grown = min(growth_over_1000_engines(), growth_over_1000_engines())
        # A leaked engine costs well over a kilobyte each; 1,000 of them would show.
        assert grown < 2048, f"resident memory grew by {grown} KiB over 1,000 engines"


class TestRepresentation:
    def test_repr_shows_effective_device_and_directory(self, make_engine):
        assert repr(make_engine("models", "cuda:1")) == "PyEngine(device='cpu', model_dir='models')"

    def test_str_equals_repr(self, make_engine):
        engine = make_engine("some/dir")
        assert str(engine) == repr(engine) == "PyEngine(device='cpu', model_dir='some/dir')"

    def test_undecodable_directory_is_shown_as_the_caller_wrote_it(self, make_engine):
        engine = make_engine(os.fsdecode(b"m\xffx"))
        assert repr(engine) == "PyEngine(device='cpu', model_dir='m\udcffx')"


class TestLogging:
    def test_cuda_request_logs_one_coercion_warning(self, make_engine, tmp_path, caplog):
        caplog.set_level(logging.DEBUG)
        make_engine(tmp_path, "cuda:3")
        records = [r for r in caplog.records if r.name == "velmora_engine.engine"]
        assert len(records) == 1
        record = records[0]
        assert record.levelno == logging.WARNING
        assert record.getMessage() == (
            "velmora-engine-cpu flavor cannot use CUDA; coercing Device::Cuda(3) to Device::Cpu. "
            "Install / link the velmora-engine-gpu flavor for CUDA inference."
        )
        assert record.requested_cuda_device == 3

    def test_cpu_request_logs_nothing(self, make_engine, tmp_path, caplog):
        caplog.set_level(logging.DEBUG)
        make_engine(tmp_path, "cpu")
        assert [r for r in caplog.records if r.name.startswith("velmora_engine")] == []

    def test_emit_test_warn_reaches_the_python_logger(self, caplog):
        caplog.set_level(logging.DEBUG)
        assert core._emit_test_warn("hello %s 100%") is None
        records = [r for r in caplog.records if r.name == "velmora_engine.python"]
        assert [(r.levelno, r.getMessage()) for r in records] == [(logging.WARNING, "hello %s 100%")]

    def test_disabled_logger_receives_nothing(self, caplog):
        logger = logging.getLogger("velmora_engine.python")
        old = logger.level
        logger.setLevel(logging.ERROR)
        try:
            caplog.set_level(logging.DEBUG, logger="velmora_engine")
            logger.setLevel(logging.ERROR)
            core._emit_test_warn("quiet")
            assert not [r for r in caplog.records if r.getMessage() == "quiet"]
        finally:
            logger.setLevel(old)

    def test_a_pending_exception_survives_logging(self):
        # The bridge saves and restores an exception that is being raised.
        with pytest.raises(TypeError):
            core._emit_test_warn(5)


SIGNATURES = {
    "PyEngine": "(device, model_dir, *, intra_op_threads=None, precision=None, sessions=1)",
    "PyEngine.active_device": "($self)",
    "BBox.to_pixels": "($self, width, height)",
    "_emit_test_warn": "(msg)",
}


class TestModuleSurface:
    def test_exception_class(self):
        assert VelmoraEngineError.__qualname__ == "VelmoraEngineError"
        assert VelmoraEngineError.__module__ == "_velmora_engine_core"
        assert VelmoraEngineError.__bases__ == (Exception,)
        assert VelmoraEngineError.__doc__ is None

    def test_engine_class(self):
        assert PyEngine.__module__ == "velmora_engine._velmora_engine_core"
        assert PyEngine.__doc__ == "ORT inference engine. Thread-safe \u2014 GIL released during inference."
        assert PyEngine.active_device.__doc__ == "Return the active compute device as a string."

    @pytest.mark.parametrize("dotted, signature", SIGNATURES.items())
    def test_text_signatures(self, dotted, signature):
        obj = core
        for part in dotted.split("."):
            obj = getattr(obj, part)
        assert obj.__text_signature__ == signature
        inspect.signature(obj)  # parses

    def test_every_public_callable_has_a_signature(self):
        for name in dir(core):
            obj = getattr(core, name)
            if callable(obj) and name != "VelmoraEngineError":
                inspect.signature(obj)

    def test_registration_order(self):
        names = [n for n in vars(core) if not n.startswith("__")]
        assert names[:2] == ["VelmoraEngineError", "PyEngine"]
        result_classes = [
            "BBox",
            "Detection",
            "DetectResult",
            "Classification",
            "ClassifyResult",
            "PipelineDetection",
            "PipelineResult",
            "AudioClass",
            "AudioSegment",
            "AudioResult",
            "ModelInfo",
        ]
        assert names[-len(result_classes) :] == result_classes
        assert names[2 : -len(result_classes)] == [
            "hash_file",
            "day_night",
            "verify_model",
            "summarize",
            "visualize",
            "visualize_audio",
            "export_results",
            "capture_metadata",
            "_keep_confident",
            "_render_thumbnail",
            "_render_audio_thumbnail",
            "_render_review",
            "_emit_test_warn",
            "_invoke_test_progress_callback",
            "_encode_record",
            "_csv_header",
            "_csv_field",
            "_csv_rows",
        ]

    def test_package_reexports(self):
        assert velmora_engine.PyEngine is core.PyEngine
        assert velmora_engine.VelmoraEngineError is core.VelmoraEngineError

    def test_module_file_is_abi3(self):
        assert core.__file__.endswith("_velmora_engine_core.abi3.so")


def run_python(code, **env_overrides):
    env = dict(os.environ)
    env.update(env_overrides)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=120
    )


FAKE_ORT = r"""
#include <stddef.h>
typedef struct { const void* (*GetApi)(unsigned); const char* (*GetVersionString)(void); } Base;
static const void* no_api(unsigned version) { (void)version; return NULL; }
static const char* version(void) { return "0.0.0"; }
const Base* OrtGetApiBase(void) { static const Base base = {no_api, version}; return &base; }
"""


class TestRuntimeLoading:
    def test_missing_library_fails_and_a_later_attempt_succeeds(self, tmp_path):
        result = run_python(
            """
            import os, velmora_engine as v
            try:
                v.PyEngine("cpu", "m")
            except Exception as e:
                print(type(e).__name__, "|", e)
            os.environ["ORT_DYLIB_PATH"] = ""
            e = v.PyEngine("cpu", "m")
            print("second:", e.active_device())
        """,
            ORT_DYLIB_PATH=str(tmp_path / "nope.so"),
        )
        assert result.returncode == 0, result.stderr
        first, second = result.stdout.splitlines()
        assert first.startswith("VelmoraEngineError | Failed to load ONNX Runtime dylib")
        assert second == "second: cpu"

    def test_library_without_entry_point(self):
        result = run_python(
            """
            import velmora_engine as v
            try:
                v.PyEngine("cpu", "m")
            except Exception as e:
                print(e)
        """,
            ORT_DYLIB_PATH="libm.so.6",
        )
        assert result.stdout.startswith("`OrtGetApiBase` must be present in ONNX Runtime dylib"), result.stderr

    def test_library_without_the_api_version(self, tmp_path):
        source = tmp_path / "fake_ort.c"
        source.write_text(FAKE_ORT)
        library = tmp_path / "libfake_ort.so"
        compiler_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer for cc
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True, env=compiler_env)
        result = run_python(
            """
            import velmora_engine as v
            try:
                v.PyEngine("cpu", "m")
            except Exception as e:
                print(e)
        """,
            ORT_DYLIB_PATH=str(library),
        )
        assert result.stdout.startswith("Failed to initialize ORT API"), result.stderr

    def test_wheel_library_is_found_without_environment(self):
        env = {k: v for k, v in os.environ.items() if k != "ORT_DYLIB_PATH"}
        result = subprocess.run(
            [sys.executable, "-c", "import velmora_engine as v; print(v.PyEngine('cpu', 'm'))"],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.stdout.strip() == "PyEngine(device='cpu', model_dir='m')", result.stderr


class TestSubinterpreters:
    def test_import_from_a_subinterpreter_is_refused(self):
        result = run_python("""
            import _xxsubinterpreters as interpreters
            import velmora_engine
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import velmora_engine._velmora_engine_core")
            except Exception as e:
                print(type(e).__name__, e)
        """)
        assert "ImportError" in result.stdout and "sub-interpreters" in result.stdout, result.stdout + result.stderr

    def test_main_interpreter_is_served_after_a_subinterpreter_tried_first(self):
        result = run_python("""
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import velmora_engine._velmora_engine_core")
            except Exception as e:
                print(type(e).__name__, e)
            import velmora_engine
            print("main", velmora_engine.PyEngine("cpu", "m").active_device())
        """)
        assert "sub-interpreters" in result.stdout and "main cpu" in result.stdout, result.stdout + result.stderr
