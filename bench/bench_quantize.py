"""The int8 copy `quantize` makes against the f32 original, detect() on the CPU provider and on
OpenVINO: the trained YOLOv8n (from the nudenet wheel, fetched by scripts/fetch_trained_models.sh)
at its own size, 320, and at 640, each calibrated on pictures made from its photograph (as the
tests make them); the pictures are those and the photograph, 13 a detect() call. Then the YOLOv5s
layer graph of bench_models at 640 (random weights: its speed only, its agreement means nothing),
calibrated on the same pictures, 4 a call. One engine a device runs both models of a pair in this
process, repetitions interleaved A B B A; the process is pinned to two of the CPUs it may use
(VELMORA_BENCH_CPUS="4,5" picks others), so the figures are those of a two-core machine. Beside
each CPU-provider row, the bare ONNX Runtime runs of the two files with the engine's session
options on a ready tensor; last, the agreement `quantize` measured.

Skipped, saying so, when the trained detector has not been fetched; the OpenVINO rows say why when
the engine cannot run on OpenVINO here.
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
    import bench_models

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
        bench_models.write_model_dir(models, "yolov5s", bench_models.yolov5s(size=640), size=640)
        calibration = Path(root) / "calibration"
        pictures = [str(p) for p in trained.calibration_pictures(calibration)] + [str(trained.PHOTO)]
        agreements = {}
        for model in ("yolov8n", "yolov8n_640", "yolov5s"):
            agreements[model] = quantize.make(str(models), model, "detector", str(calibration), say=lambda _: None)
        pairs = [
            ("yolov8n", f"trained YOLOv8n at {trained.SIZE}", trained.SIZE, pictures, GOAL),
            ("yolov8n_640", "trained YOLOv8n at 640", 640, pictures, None),
            ("yolov5s", "YOLOv5s graph (random weights) at 640", 640, pictures[:4], None),
        ]
        for threads in (None, 1):  # the engine's default (both CPUs), then one intra-op thread
            compare(velmora_engine.PyEngine("cpu", str(models), intra_op_threads=threads), models, pairs)
            gc.collect()  # one engine a process: the next is made once this one is gone
        try:
            engine = velmora_engine.PyEngine("openvino", str(models))
        except velmora_engine.VelmoraEngineError as error:
            print(f"OpenVINO rows: not run: {error}", flush=True)
        else:
            compare(engine, models, pairs)
            del engine
            gc.collect()
        for model, size in (("yolov8n", trained.SIZE), ("yolov8n_640", 640)):
            a = agreements[model]
            print(
                f"agreement at {size}: recall {a['recall']} of {a['detections']['original']} detections "
                f"on {a['held_out_pictures']} held-out pictures, confidences within "
                f"{a['confidence_difference']['max']:.3f}",
                flush=True,
            )


def compare(engine, models, pairs) -> None:
    threads, active = engine.intra_op_threads, engine.active_device()
    device = "CPU provider" if active == "cpu" else f"OpenVINO ({active})"
    for model, name, size, pictures, goal in pairs:
        copy = f"{model}-int8"
        engine.detect(pictures, model)
        engine.detect(pictures, copy)
        result = interleaved_ratio(
            lambda model=model, pictures=pictures: engine.detect(pictures, model),
            lambda copy=copy, pictures=pictures: engine.detect(pictures, copy),
            REPETITIONS,
        )
        report(
            f"{device}: detect() f32 / int8, {name}, {len(pictures)} pictures a call, "
            f"{threads} intra-op thread{'s' if threads > 1 else ''} (load {os.getloadavg()[0]:.2f})",
            result,
            goal if active == "cpu" and threads > 1 else None,
        )
        if active != "cpu":
            continue
        bare_f32, bare_int8 = bare_runs(models / model / "model.onnx", models / copy / "model.int8.onnx", size, threads)
        report(
            f"  bare ONNX Runtime run f32 / int8 at {size}, 10 runs",
            interleaved_ratio(bare_f32, bare_int8, REPETITIONS),
            goal if threads > 1 else None,
        )


if __name__ == "__main__":
    main()
