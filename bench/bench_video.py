"""Videos: sampled frames a second of a 1080p H.264 clip at one frame a second, decoding alone
against decoding and detection together (a null model, whose run costs nearly nothing, so the
figure is what the video path itself costs), against a YOLOv5s detect of the same frames from
memory; and the peak memory of a whole 10-minute clip against its first minute.

The clip (1920 x 1080, 30 fps, 10 minutes, x264 at its fastest preset; a camera-trap-like scene that
pans slowly, with a moving patch) is made once and kept in build/bench-video/.
"""

import os
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_models  # noqa: E402
from pictures import camera_trap_like  # noqa: E402

import velmora_engine  # noqa: E402
from velmora_engine import video  # noqa: E402

CACHE = Path(os.environ.get("VELMORA_BENCH_VIDEO_DIR", HERE.parent / "build" / "bench-video"))
WIDTH, HEIGHT, RATE, MINUTES = 1920, 1080, 30, 10
SAMPLED = int(os.environ.get("VELMORA_BENCH_VIDEO_FRAMES", "60"))  # frames of the throughput rows


def scene(n: int, base: np.ndarray) -> np.ndarray:
    frame = np.roll(base, n * 2, axis=1)  # a slow pan keeps the encoder honest
    x = (40 + 12 * n) % (WIDTH - 200)
    frame[400:600, x : x + 200] = frame[400:600, x : x + 200] // 2 + 100
    return frame


def clip() -> Path:
    """The 10-minute clip, made once."""
    import av

    path = CACHE / f"scene_{WIDTH}x{HEIGHT}_{RATE}fps_{MINUTES}min.mp4"
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    base = camera_trap_like(WIDTH, HEIGHT, 7)  # a scene a detector's activations stay sane on
    partial = path.with_suffix(".partial.mp4")
    started = time.perf_counter()
    with av.open(str(partial), "w") as container:
        stream = container.add_stream("h264", rate=RATE)
        stream.width, stream.height, stream.pix_fmt = WIDTH, HEIGHT, "yuv420p"
        stream.options = {"preset": "ultrafast", "crf": "28", "g": str(RATE * 2)}
        stream.thread_type = "AUTO"
        for n in range(RATE * 60 * MINUTES):
            frame = av.VideoFrame.from_ndarray(scene(n, base), format="rgb24")
            frame.pts, frame.time_base = n, Fraction(1, RATE)
            for packet in stream.encode(frame):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)
    partial.rename(path)
    print(f"made {path.name} in {time.perf_counter() - started:.0f} s", flush=True)
    return path


def decode_alone(path: Path, frames: int) -> float:
    started = time.perf_counter()
    count = sum(1 for _ in video.frames(str(path), video.Sampling(1.0, None, frames)))
    return count / (time.perf_counter() - started)


def decode_and_detect(engine, path: Path, frames: int, model: str) -> float:
    started = time.perf_counter()
    result = video.analyse(engine, "detect", str(path), model, video.Sampling(1.0, None, frames), {})
    return len(result["frames"]) / (time.perf_counter() - started)


def detect_from_memory(engine, path: Path, model: str, frames: int = 8) -> float:
    """Seconds a frame of a detect from memory, the frames decoded beforehand."""
    decoded = [f.rgb for f in video.frames(str(path), video.Sampling(1.0, None, frames))]
    batch = video.as_frames([video.SampledFrame(0, 0.0, f) for f in decoded])
    engine.process_frames("detect", batch[:1], model)  # the session's first run
    started = time.perf_counter()
    engine.process_frames("detect", batch, model)
    return (time.perf_counter() - started) / len(batch)


PEAK = """
import resource, sys
import velmora_engine
from velmora_engine import video
engine = velmora_engine.PyEngine("cpu", sys.argv[1])
frames = int(sys.argv[3]) or None
result = video.analyse(engine, "detect", sys.argv[2], "null", video.Sampling(1.0, None, frames), {})
print(len(result["frames"]), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_memory(models: Path, path: Path, frames: int) -> tuple[int, float]:
    out = subprocess.run(
        [sys.executable, "-c", PEAK, str(models), str(path), str(frames)], capture_output=True, text=True, check=True
    ).stdout.split()
    return int(out[0]), int(out[1]) / 1024


def main() -> None:
    import tempfile

    path = clip()
    with tempfile.TemporaryDirectory() as scratch:
        models = Path(scratch) / "models"
        bench_models.write_model_dir(models, "null", bench_models.null_detector(640))
        bench_models.write_model_dir(models, "yolov5s", bench_models.yolov5s(640))
        engine = velmora_engine.PyEngine("cpu", str(models))
        engine.process_frames("detect", [np.zeros((64, 64, 3), np.uint8)], "null")
        decode_fps = decode_alone(path, SAMPLED)
        both_fps = decode_and_detect(engine, path, SAMPLED, "null")
        print(
            f"1080p H.264, 1 frame a second, {SAMPLED} sampled frames: decode alone {decode_fps:.1f} sampled frames/s; "
            f"decode + detect (null model) {both_fps:.1f} sampled frames/s (ratio {both_fps / decode_fps:.2f})",
            flush=True,
        )
        per_frame_yolo = detect_from_memory(engine, path, "yolov5s")
        per_frame_decode = 1 / decode_fps
        print(
            f"decoding a sampled frame {per_frame_decode * 1000:.0f} ms against a YOLOv5s detect of it from memory "
            f"{per_frame_yolo * 1000:.0f} ms: decoding is {per_frame_decode / per_frame_yolo:.2f} of the detect "
            "(goal: under 0.33)",
            flush=True,
        )
        yolo_fps = decode_and_detect(engine, path, min(SAMPLED, 20), "yolov5s")
        print(
            f"decode + YOLOv5s detect {yolo_fps:.2f} sampled frames/s against the detect alone "
            f"{1 / per_frame_yolo:.2f} (the decoding runs beside the detect)",
            flush=True,
        )
        first, first_mb = peak_memory(models, path, 60)
        whole, whole_mb = peak_memory(models, path, 0)
        print(
            f"peak memory, null model: first minute ({first} frames) {first_mb:.0f} MiB, whole {MINUTES}-minute clip "
            f"({whole} frames) {whole_mb:.0f} MiB (ratio {whole_mb / first_mb:.2f})",
            flush=True,
        )


if __name__ == "__main__":
    main()
