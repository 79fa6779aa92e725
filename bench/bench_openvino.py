"""detect() on OpenVINO (its own runtime, loaded by the engine) against detect() on the CPU provider, each
engine in a process of its own and the repetitions interleaved (A B B A): YOLOv5s at 640 and 1280
(the layer graph, random weights) on 12 MP camera-trap-like JPEGs, and a trained YOLOv8n (from the
nudenet wheel, fetched by scripts/fetch_trained_models.sh) at 320 and 640 on a 512 x 512 photograph.
Also: two threads sharing one engine against one thread, session creation cold and from OpenVINO's
model cache, the engine process's resident memory, and how the trained detector's detections agree
with the CPU provider's.

Skipped, saying so, when the openvino package is not installed. bf16 rows need a CPU where OpenVINO
offers native bf16 (AVX512_BF16 or AMX); elsewhere they print why they are skipped.
"""

import importlib.util
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from pictures import camera_trap_jpeg  # noqa: E402

from support import hardware, manifests, trained  # noqa: E402

REPETITIONS = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "5"))


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def serve(connection, device, precision, model_dir, cache):
    """One engine in this process; answers ("detect", model, paths, threshold) with the seconds taken
    and the detections, ("threads", model, paths, count) with threaded_seconds, None ends."""
    os.environ["VELMORA_OPENVINO_CACHE"] = cache
    import velmora_engine

    try:
        engine = velmora_engine.PyEngine(device, model_dir, precision=precision)
    except velmora_engine.VelmoraEngineError as error:
        connection.send(("unavailable", str(error)))
        return
    connection.send(("ready", None))
    while True:
        message = connection.recv()
        if message is None:
            break
        kind, model, paths, threshold = message  # ("threads", model, paths, count) for threaded_seconds
        if kind == "threads":
            connection.send(threaded_seconds(engine, model, paths, threads=threshold))
            continue
        start = time.perf_counter()
        results = engine.detect(paths, model, threshold=threshold)
        seconds = time.perf_counter() - start
        found = [
            [(d.label_id, d.confidence, (d.bbox.x_min, d.bbox.y_min, d.bbox.x_max, d.bbox.y_max)) for d in r.detections]
            for r in results
        ]
        connection.send((seconds, found, resident_mib()))


def threaded_seconds(engine, model, paths, threads):
    """Seconds for `threads` Python threads sharing the one engine to detect on every path each."""
    import threading

    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        engine.detect(paths, model)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


class Unavailable(Exception):
    """The engine of a row cannot be made on this machine (the message says why)."""


class Worker:
    def __init__(self, device, precision, model_dir, cache):
        context = multiprocessing.get_context("spawn")
        self.connection, child = context.Pipe()
        self.process = context.Process(target=serve, args=(child, device, precision, model_dir, cache), daemon=True)
        self.process.start()
        child.close()
        try:
            state, message = self.connection.recv()
        except EOFError:
            self.process.join(30)
            raise Unavailable(f"the engine process ended with status {self.process.exitcode}") from None
        if state == "unavailable":
            self.process.join(30)
            raise Unavailable(message)

    def detect(self, model, paths, threshold=None):
        self.connection.send(("detect", model, paths, threshold))
        return self.connection.recv()

    def threaded(self, model, paths, threads):
        self.connection.send(("threads", model, paths, threads))
        return self.connection.recv()

    def close(self):
        self.connection.send(None)
        self.process.join(30)


def iou(a, b):
    inter = max(0.0, min(a[2], b[2]) - max(a[0], b[0])) * max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def agreement(cpu, other):
    """Matched CPU detections at >= 0.1 (same class, IoU >= 0.9), the largest confidence difference
    and the smallest IoU among the matches."""
    expected = [d for picture in cpu for d in picture if d[1] >= 0.1]
    found = [d for picture in other for d in picture]
    matched, worst_diff, worst_iou = 0, 0.0, 1.0
    for label, confidence, box in expected:
        best = max(((iou(box, b), c) for l, c, b in found if l == label), default=(0.0, 0.0))
        if best[0] >= 0.9:
            matched += 1
            worst_diff = max(worst_diff, abs(best[1] - confidence))
            worst_iou = min(worst_iou, best[0])
    return f"{matched}/{len(expected)} matched, confidences within {worst_diff:.4f}, IoU >= {worst_iou:.3f}"


def first_use_seconds(device, precision, model_dir, cache, model, picture):
    """Seconds of a fresh engine's first detect() on one picture (the model's session is made then)."""
    worker = Worker(device, precision, model_dir, cache)
    try:
        seconds, _, _ = worker.detect(model, [picture])
        steady, _, _ = worker.detect(model, [picture])
        return seconds - steady
    finally:
        worker.close()


def main():
    if importlib.util.find_spec("openvino") is None:
        print("skipped: OpenVINO's runtime is not installed (pip install 'velmora_engine[openvino]')")
        return
    precisions = ["f32"] + ([] if hardware.openvino_bf16_missing() else ["bf16"])
    if "bf16" not in precisions:
        print(f"bf16 rows skipped: {hardware.openvino_bf16_missing()}")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        model_dir = root / "models"
        bench_models.write_model_dir(model_dir, "yolov5s", bench_models.yolov5s())
        bench_models.write_model_dir(model_dir, "yolov5s_1280", bench_models.yolov5s(1280, classes=3), size=1280)
        pictures = []
        for seed in range(2):
            path = root / f"camera{seed}.jpg"
            path.write_bytes(camera_trap_jpeg(4000, 3000, seed))
            pictures.append(str(path))
        cases = [
            ("yolov5s", "YOLOv5s 640, 12 MP JPEG", pictures, None),
            ("yolov5s_1280", "YOLOv5s 1280 (3 classes), 12 MP JPEG", pictures, None),
        ]
        if trained.available():
            trained.install(model_dir, "yolov8n")
            folder_640 = trained.install(model_dir, "yolov8n_640")
            manifests.write_model(
                model_dir,
                "yolov8n_640",
                manifests.variant(
                    trained.MANIFEST, {"model.id": "yolov8n_640", "preprocessing.input_size": [640, 640]}
                ),
            )
            assert (folder_640 / "model.onnx").exists()
            photo = [str(trained.PHOTO)] * 4
            cases += [
                ("yolov8n", "trained YOLOv8n 320, 512 x 512 photograph (x4)", photo, 0.1),
                ("yolov8n_640", "trained YOLOv8n 640, 512 x 512 photograph (x4)", photo, 0.1),
            ]
        else:
            print("trained YOLOv8n rows skipped: run scripts/fetch_trained_models.sh")

        cache = str(root / "ov-cache")
        workers = {"cpu": Worker("cpu", None, str(model_dir), cache)}
        for precision in list(precisions):
            try:
                workers[precision] = Worker("openvino", precision, str(model_dir), cache)
            except Unavailable as why:
                print(f"not available here: OpenVINO {precision} rows: {why}", flush=True)
                precisions.remove(precision)
        if not precisions:
            workers["cpu"].close()
            return
        rows = []
        try:
            for model, label, paths, threshold in cases:
                results = {}
                for worker in workers.values():
                    worker.detect(model, paths[:1], threshold)  # sessions made, caches warm
                times = {name: [] for name in workers}
                found = {}
                names = list(workers)
                for repetition in range(REPETITIONS):
                    order = names if repetition % 2 == 0 else names[::-1]
                    for name in order:
                        seconds, found[name], rss = workers[name].detect(model, paths, threshold)
                        times[name].append(seconds)
                for precision in precisions:
                    ratios = [c / o for c, o in zip(times["cpu"], times[precision])]
                    results[precision] = (statistics.median(ratios), min(ratios), max(ratios))
                    cpu_ms = statistics.median(times["cpu"]) / len(paths) * 1000
                    ov_ms = statistics.median(times[precision]) / len(paths) * 1000
                    line = (
                        f"{label}: OpenVINO {precision} {results[precision][0]:.2f}x faster than the CPU "
                        f"provider (min {results[precision][1]:.2f}, max {results[precision][2]:.2f}); "
                        f"{ov_ms:.1f} against {cpu_ms:.1f} ms a picture; load {os.getloadavg()[0]:.2f}"
                    )
                    if threshold is not None:
                        line += f"; agreement: {agreement(found['cpu'], found[precision])}"
                    print(line, flush=True)
                    rows.append(line)
            # Two threads sharing one engine against one thread, each on the same pictures: the
            # throughput ratio says whether the threads run side by side.
            model, paths = cases[0][0], cases[0][2]
            for name, worker in workers.items():
                ratios = []
                for _ in range(REPETITIONS):
                    one = worker.threaded(model, paths, 1)
                    two = worker.threaded(model, paths, 2)
                    ratios.append(2 * one / two)
                print(
                    f"two threads sharing one {name} engine, {cases[0][1]}: {statistics.median(ratios):.2f}x the "
                    f"throughput of one thread (min {min(ratios):.2f}, max {max(ratios):.2f}); load "
                    f"{os.getloadavg()[0]:.2f}",
                    flush=True,
                )
            for name, worker in workers.items():
                print(
                    f"resident memory of the engine process after the runs, {name}: "
                    f"{worker.detect(cases[0][0], pictures[:1])[2]:.0f} MiB",
                    flush=True,
                )
        finally:
            for worker in workers.values():
                worker.close()

        model, picture = cases[-1][0], cases[-1][2][0]
        fresh = str(root / "fresh-cache")
        cold = first_use_seconds("openvino", precisions[-1], str(model_dir), fresh, model, picture)
        cached = first_use_seconds("openvino", precisions[-1], str(model_dir), fresh, model, picture)
        cpu = first_use_seconds("cpu", None, str(model_dir), fresh, model, picture)
        print(
            f"session creation of {model}: OpenVINO {precisions[-1]} cold {cold:.2f} s, from the model cache "
            f"{cached:.2f} s; CPU provider {cpu:.2f} s",
            flush=True,
        )


if __name__ == "__main__":
    main()
