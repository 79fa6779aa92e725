"""The x86_64 release wheel (Zig's clang, LLVM's libc++, static libraries from Debian's sources)
against the development build (the machine's g++ and shared libraries), on the same machine, the
same models and files, in interleaved rounds: each round runs every measure once in each build's
own interpreter, alternating which goes first, and keeps each measure's fastest of a few calls.

- detect(): a YOLO-like 640 detector on a 12 MP camera-trap JPEG;
- decode and resize: a null detector (almost no inference) at 640 and at 1280 on that JPEG, so
  that decoding and the resize are nearly all of the call;
- log-mel: detect_audio() on 10 minutes of 16 kHz audio with a mel model that does almost nothing.

Also prints the resize kernel each build chose. Needs the release wheel installed by
scripts/test_release_wheel.sh x86_64 (make test-python): build/release-test/x86_64/venv.
Rounds: VELMORA_BENCH_RELEASE_ROUNDS (default 5).
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
import pictures  # noqa: E402

from support import audio  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.manifests import MEL_DETECTOR, variant  # noqa: E402

RELEASE_PYTHON = HERE.parent / "build" / "release-test" / "x86_64" / "venv" / "bin" / "python"
ROUNDS = int(os.environ.get("VELMORA_BENCH_RELEASE_ROUNDS", "5"))
CALLS = 3  # per measure and round; the fastest is kept

MEASURE = textwrap.dedent("""
    import json, logging, sys, time
    import velmora_engine
    models, picture, recording, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    kernels = []
    class Keep(logging.Handler):
        def emit(self, record):
            kernels.append(record.getMessage())
    resize_log = logging.getLogger("velmora_engine.resize")
    resize_log.setLevel(logging.DEBUG)
    resize_log.addHandler(Keep())
    engine = velmora_engine.PyEngine("cpu", models)
    measures = {
        "detect(), YOLO-like 640, 12 MP JPEG": lambda: engine.detect([picture], "yolo"),
        "decode and resize 12 MP -> 640 (null model)": lambda: engine.detect([picture], "null640"),
        "decode and resize 12 MP -> 1280 (null model)": lambda: engine.detect([picture], "null1280"),
        "log-mel, 10 min at 16 kHz (mel model doing almost nothing)":
            lambda: engine.detect_audio([recording], "mel", threshold=0.0),
    }
    best = {}
    for name, call in measures.items():
        call()
        times = []
        for _ in range(calls):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        best[name] = min(times)
    print(json.dumps({"best": best, "kernels": kernels, "module": velmora_engine._velmora_engine_core.__file__}))
""")


def measure(python: Path, root: Path) -> dict:
    out = subprocess.run(
        [
            str(python),
            "-c",
            MEASURE,
            str(root / "models"),
            str(root / "picture.jpg"),
            str(root / "ten.wav"),
            str(CALLS),
        ],
        capture_output=True,
        text=True,
        check=True,
        cwd=root,
    )
    return json.loads(out.stdout.splitlines()[-1])


def main():
    if not RELEASE_PYTHON.exists():
        print(f"skipped: no release wheel installed at {RELEASE_PYTHON}; run scripts/test_release_wheel.sh x86_64")
        return
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        models = root / "models"
        bench_models.write_model_dir(models, "yolo", bench_models.yolo_like(640), size=640)
        bench_models.write_model_dir(models, "null640", bench_models.null_detector(size=640), size=640)
        bench_models.write_model_dir(models, "null1280", bench_models.null_detector(size=1280), size=1280)
        ModelDir(models).add(
            "mel",
            variant(MEL_DETECTOR, {"inference.segment_duration_s": 3.0, "inference.segment_stride_s": 1.0}),
            audio.mel_detector(128),
        )
        (root / "picture.jpg").write_bytes(pictures.camera_trap_jpeg(4000, 3000, seed=3))
        signal = audio.tone(600.0, 16000, frequency=2000.0, amplitude=0.3, seed=4)
        audio.write_wav(root / "ten.wav", audio.to_int16(signal), 16000)

        builds = {"development": Path(sys.executable), "release": RELEASE_PYTHON}
        rounds: list[dict] = []
        for i in range(ROUNDS):
            order = list(builds) if i % 2 == 0 else list(reversed(builds))
            rounds.append({name: measure(builds[name], root) for name in order})
        for name in builds:
            first = rounds[0][name]
            print(f"{name} build: {first['module']}; {', '.join(first['kernels']) or 'resize kernel: not reported'}")
        print("\n| Measure | Release / development | Development | Release |\n|---|---|---|---|")
        for measure_name in rounds[0]["development"]["best"]:
            dev = [r["development"]["best"][measure_name] for r in rounds]
            rel = [r["release"]["best"][measure_name] for r in rounds]
            ratios = [b / a for a, b in zip(dev, rel)]
            print(
                f"| {measure_name} | {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) | "
                f"{statistics.median(dev) * 1000:.1f} ms | {statistics.median(rel) * 1000:.1f} ms |",
                flush=True,
            )
        print(
            f"(goal: within 5 %; {ROUNDS} interleaved rounds, the fastest of {CALLS} calls in each; load "
            f"{os.getloadavg()[0]:.2f})"
        )


if __name__ == "__main__":
    main()
