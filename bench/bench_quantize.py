"""The int8 copy `quantize` makes against the f32 original, detect() on the CPU provider: the trained
YOLOv8n (from the nudenet wheel, fetched by scripts/fetch_trained_models.sh) at its own size, 320,
and at 640, each calibrated on pictures made from its photograph (as the tests make them); the
pictures are those and the photograph, 13 a detect() call. One engine runs both models in this
process, repetitions interleaved A B B A; the process is pinned to two of the CPUs it may use
(VELMORA_BENCH_CPUS="4,5" picks others), so the figures are those of a two-core machine. Beside
each, the bare ONNX Runtime runs of the two files with the engine's session options on a ready
tensor, and the agreement `quantize` measured.

Skipped, saying so, when the trained detector has not been fetched.
"""

import gc
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from common import interleaved_ratio, report  # noqa: E402

from support import manifests, trained  # noqa: E402

REPETITIONS = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "7"))
GOAL = ">= 1.5x"


def pin() -> list[int]:
    wanted = os.environ.get("VELMORA_BENCH_CPUS")
    usable = sorted(os.sched_getaffinity(0))
    cpus = [int(c) for c in wanted.split(",")] if wanted else usable[:2]
    os.sched_setaffinity(0, cpus)
    return cpus


def bare_runs(path_f32, path_int8, size, threads):
    """Seconds of one bare run of each file, as callables, with the engine's session options."""
    import numpy as np
    import onnxruntime as ort

    def session(path):
        options = ort.SessionOptions()
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        options.enable_cpu_mem_arena = False
        options.add_session_config_entry("session.force_spinning_stop", "1")
        return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])

    tensor = np.random.default_rng(0).random((1, 3, size, size), dtype=np.float32)
    runs = []
    for s in (session(path_f32), session(path_int8)):
        feed = {s.get_inputs()[0].name: tensor}
        s.run(None, feed)
        runs.append(lambda s=s, feed=feed: [s.run(None, feed) for _ in range(10)])
    return runs


def main() -> None:
    if not trained.available():
        print("bench_quantize: skipped: the trained detector is fetched by scripts/fetch_trained_models.sh")
        return
    cpus = pin()
    import velmora_engine
    from velmora_engine import quantize

    print(f"pinned to CPUs {cpus}; load {os.getloadavg()[0]:.2f}", flush=True)
    with tempfile.TemporaryDirectory() as root:
        models = Path(root) / "models"
        trained.install(models)
        trained.install(models, "yolov8n_640")
        sections = manifests.variant(
            trained.MANIFEST, {"model.id": "yolov8n_640", "preprocessing.input_size": [640, 640]}
        )
        (models / "yolov8n_640" / "manifest.toml").write_text(manifests.render(sections))
        pictures = [str(p) for p in trained.calibration_pictures(Path(root) / "calibration")] + [str(trained.PHOTO)]
        agreements = {}
        for model in ("yolov8n", "yolov8n_640"):
            agreements[model] = quantize.make(
                str(models), model, "detector", str(Path(root) / "calibration"), say=lambda _: None
            )
        for threads in (None, 1):  # the engine's default (both CPUs), then one intra-op thread
            compare(velmora_engine.PyEngine("cpu", str(models), intra_op_threads=threads), models, pictures)
            gc.collect()  # one engine a process: the next is made once this one is gone
        for model, size in (("yolov8n", trained.SIZE), ("yolov8n_640", 640)):
            a = agreements[model]
            print(
                f"agreement at {size}: recall {a['recall']} of {a['detections']['original']} detections "
                f"on {a['held_out_pictures']} held-out pictures, confidences within "
                f"{a['confidence_difference']['max']:.3f}",
                flush=True,
            )


def compare(engine, models, pictures) -> None:
    threads = engine.intra_op_threads
    for model, size in (("yolov8n", trained.SIZE), ("yolov8n_640", 640)):
        copy = f"{model}-int8"
        engine.detect(pictures, model)
        engine.detect(pictures, copy)
        result = interleaved_ratio(
            lambda model=model: engine.detect(pictures, model),
            lambda copy=copy: engine.detect(pictures, copy),
            REPETITIONS,
        )
        report(
            f"detect() f32 / int8, trained YOLOv8n at {size}, {len(pictures)} pictures a call, "
            f"{threads} intra-op thread{'s' if threads > 1 else ''} (load {os.getloadavg()[0]:.2f})",
            result,
            GOAL if size == trained.SIZE else None,
        )
        bare_f32, bare_int8 = bare_runs(models / model / "model.onnx", models / copy / "model.int8.onnx", size, threads)
        report(
            f"  bare ONNX Runtime run f32 / int8 at {size}, 10 runs",
            interleaved_ratio(bare_f32, bare_int8, REPETITIONS),
        )


if __name__ == "__main__":
    main()
