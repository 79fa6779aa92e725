"""detect_audio(): log-mel features of an hour of audio against numpy, a raw-waveform run against
its floor (the file read into mono floats plus the bare ONNX Runtime runs of the same batches),
and the peak memory of an hour-long and of a ten-hour 48 kHz recording (the recording is read as
its windows advance, so the peak does not grow with its length). Ratios against baselines measured in this
run, repetitions interleaved (A B B A), median with min and max."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import onnxruntime  # noqa: E402
from common import interleaved_ratio  # noqa: E402

import velmora_engine  # noqa: E402
from support import audio  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.manifests import MEL_DETECTOR, RAW_AUDIO, variant  # noqa: E402


def load_avg():
    return os.getloadavg()[0]


def summary(result, unit="s"):
    scale = 1000 if unit == "ms" else 1
    return (
        f"{result['median']:.3f} (min {result['min']:.3f}, max {result['max']:.3f}); engine "
        f"{result['engine_s'] * scale:.2f} {unit}, baseline {result['baseline_s'] * scale:.2f} {unit}; "
        f"load {load_avg():.2f}"
    )


def numpy_log_mel_windows(samples, rate, n_fft, hop, n_mels, top_db, window_s, stride_s, bank):
    """The same mathematics as the engine, window by window, with numpy's rfft and a dense product."""
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))).astype(np.float32)
    length, stride = int(round(window_s * rate)), int(round(stride_s * rate))
    outputs = 0
    start = 0
    while start < samples.size:
        segment = samples[start : start + length]
        if segment.size < length:
            segment = np.concatenate([segment, np.zeros(length - segment.size, np.float32)])
        frames = 1 + (length - n_fft) // hop
        index = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
        power = np.abs(np.fft.rfft(segment[index] * window, axis=1)) ** 2
        mel = bank @ power.T.astype(np.float32)
        db = 10 * np.log10(np.maximum(mel, 1e-10))
        outputs += np.maximum(db, db.max() - top_db).size
        if length >= samples.size - start:
            break
        start += stride
    return outputs


def numpy_log_mel_once(samples, rate, n_fft, hop, n_mels, top_db, window_s, stride_s, bank):
    """The fair baseline: the recording's spectrogram computed once (frames in chunks, numpy's rfft and
    a dense product), then each window's frames taken from it and clamped to its own top_db. The
    windows' starts fall on frames here (the stride is a whole number of hops)."""
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))).astype(np.float32)
    frames = 1 + (samples.size - n_fft) // hop
    db = np.empty((frames, n_mels), np.float32)
    for first in range(0, frames, 8192):
        count = min(8192, frames - first)
        index = np.arange(n_fft)[None, :] + hop * (first + np.arange(count))[:, None]
        power = (np.abs(np.fft.rfft(samples[index] * window, axis=1)) ** 2).astype(np.float32)
        db[first : first + count] = 10 * np.log10(np.maximum(power @ bank.T, 1e-10))
    per_window = 1 + (int(round(window_s * rate)) - n_fft) // hop
    step = int(round(stride_s * rate)) // hop
    outputs = 0
    for start in range(0, frames, step):
        part = db[start : start + per_window]
        outputs += np.maximum(part, part.max() - top_db).size
    return outputs


def mel_features_hour(root):
    rate, n_fft, hop, n_mels = 16000, 1024, 320, 128
    signal = audio.tone(3600.0, rate, frequency=2000.0, amplitude=0.3, seed=4).astype(np.float32)
    path = audio.write_wav(root / "hour16k.wav", audio.to_int16(signal), rate)
    model_dir = ModelDir(root / "models")
    model_dir.add(
        "mel",
        variant(MEL_DETECTOR, {"inference.segment_duration_s": 3.0, "inference.segment_stride_s": 1.0}),
        audio.mel_detector(n_mels),
    )
    engine = velmora_engine.PyEngine("cpu", str(model_dir.root))
    samples = audio.to_int16(signal).astype(np.float32) / 32768
    bank = audio.mel_filterbank(rate, n_fft, n_mels, 0.0, 8000.0).astype(np.float32)
    engine.detect_audio([path], "mel", threshold=0.0)
    result = interleaved_ratio(
        lambda: engine.detect_audio([path], "mel", threshold=0.0),
        lambda: numpy_log_mel_windows(samples, rate, n_fft, hop, n_mels, 80.0, 3.0, 1.0, bank),
        repetitions=2,
    )
    speedup = {**result, "median": 1 / result["median"], "min": 1 / result["max"], "max": 1 / result["min"]}
    print(
        f"log-mel windows of 1 h at 16 kHz (3 s windows, 1 s stride, 1024/320/128), numpy rfft + @ window by "
        f"window (every overlapping frame recomputed) over detect_audio() with a mel model that does almost "
        f"nothing: {summary(speedup)}x faster",
        flush=True,
    )
    result = interleaved_ratio(
        lambda: engine.detect_audio([path], "mel", threshold=0.0),
        lambda: numpy_log_mel_once(samples, rate, n_fft, hop, n_mels, 80.0, 3.0, 1.0, bank),
        repetitions=3,
    )
    speedup = {**result, "median": 1 / result["median"], "min": 1 / result["max"], "max": 1 / result["min"]}
    print(
        f"the same against numpy computing the recording's spectrogram once (the fair comparison): "
        f"{summary(speedup)}x faster",
        flush=True,
    )
    engine = None  # dropped before the next engine is made


def raw_against_floor(root):
    rate, window = 48000, 144000  # 3 s windows of the 48 kHz recording, no resampling
    stereo = np.stack(
        [
            audio.to_int16(audio.tone(600.0, rate, seed=5)),
            audio.to_int16(audio.tone(600.0, rate, frequency=880.0, seed=6)),
        ],
        axis=1,
    )
    path = audio.write_wav(root / "ten_minutes_stereo.wav", stereo, rate)
    model_dir = ModelDir(root / "raw_models")
    manifest = variant(
        RAW_AUDIO,
        {
            "preprocessing.sample_rate": rate,
            "preprocessing.window_samples": window,
            "inference.segment_duration_s": 3.0,
            "inference.segment_stride_s": 3.0,
        },
    )
    model = audio.raw_classifier(window, np.zeros((3, 4)))
    folder = model_dir.add("raw", manifest, model)
    engine = velmora_engine.PyEngine("cpu", str(model_dir.root))
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = min(8, os.cpu_count() or 1)
    session = onnxruntime.InferenceSession(str(folder / "model.onnx"), options, providers=["CPUExecutionProvider"])

    def floor():
        data = Path(path).read_bytes()
        frames = np.frombuffer(data, "<i2", offset=44).reshape(-1, 2).astype(np.float32) / 32768
        mono = frames.mean(axis=1, dtype=np.float32)
        session.run(None, {"audio": np.zeros((1, window), np.float32)})  # the engine's probe
        for start in range(0, mono.size, 16 * window):
            batch = mono[start : start + 16 * window]
            count = -(-batch.size // window)
            padded = np.zeros(count * window, np.float32)
            padded[: batch.size] = batch
            session.run(None, {"audio": padded.reshape(count, window)})

    engine.detect_audio([path], "raw")
    result = interleaved_ratio(lambda: engine.detect_audio([path], "raw"), floor, repetitions=6)
    print(
        f"detect_audio(), 10 min 48 kHz stereo 16-bit, raw model that does almost nothing / (the file read into "
        f"mono floats + the bare ORT runs of the same batches): {summary(result, 'ms')}; goal <= 1.15",
        flush=True,
    )
    engine = None  # dropped before the next engine is made


def peak_memory_hour(root):
    rate = 48000
    path = root / "hour48k.wav"
    with open(path, "wb") as f:  # written in pieces: an hour of 48 kHz is 345 MB
        samples = 3600 * rate
        f.write(audio.wav_bytes(np.zeros(0, np.int16), rate, data_size=samples * 2))
        piece = audio.to_int16(audio.tone(60.0, rate, seed=7))
        for _ in range(60):
            f.write(piece.tobytes())
    model_dir = ModelDir(root / "peak_models")
    model_dir.add(
        "mel",
        variant(MEL_DETECTOR, {"inference.segment_duration_s": 3.0, "inference.segment_stride_s": 3.0}),
        audio.mel_detector(128),
    )
    # The same hour as FLAC (libsndfile's path), encoded a minute at a time by FFmpeg's encoder.
    flac = root / "hour48k.flac"
    import av

    with av.open(str(flac), "w", format="flac") as out:
        stream = out.add_stream("flac", rate=rate, layout="mono")
        stream.codec_context.format = "s16"
        for _ in range(60):
            frame = av.AudioFrame.from_ndarray(piece.reshape(1, -1), format="s16", layout="mono")
            frame.rate = rate
            for packet in stream.encode(frame):
                out.mux(packet)
        for packet in stream.encode(None):
            out.mux(packet)
    for name, file in (("WAV", path), ("FLAC", flac)):
        code = textwrap.dedent(f"""
            import velmora_engine
            engine = velmora_engine.PyEngine("cpu", {str(model_dir.root)!r})
            engine.detect_audio([{str(file)!r}], "mel")
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM:"):
                    print(int(line.split()[1]) // 1024)
        """)
        start = time.perf_counter()
        peak = int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
        print(
            f"peak memory of detect_audio() on 1 h of 48 kHz mono 16-bit {name} ({file.stat().st_size / 1e6:.0f} MB "
            f"on disk), mel model at 16 kHz: {peak} MiB in {time.perf_counter() - start:.1f} s; goal < 400 MiB",
            flush=True,
        )


NIGHT_HOURS = 10
NIGHT_RATE = 48000
# Calls of 2 s of a 3 kHz tone in digital silence, at these seconds (one every 37 minutes and 3 s).
NIGHT_CALLS = [125.0 + 2223.0 * k for k in range(int(NIGHT_HOURS * 3600 / 2223.0))]


def night_recording():
    """Ten hours of 48 kHz mono 16-bit (3.5 GB), written once into build/ and kept: silence with calls
    at NIGHT_CALLS."""
    folder = HERE.parent / "build" / "bench-audio"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"night{NIGHT_HOURS}h48k.wav"
    samples = NIGHT_HOURS * 3600 * NIGHT_RATE
    if path.exists() and path.stat().st_size == 44 + 2 * samples:
        return path
    call = audio.to_int16(0.3 * np.sin(2 * np.pi * 3000.0 * np.arange(2 * NIGHT_RATE) / NIGHT_RATE))
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as f:
        f.write(audio.wav_bytes(np.zeros(0, np.int16), NIGHT_RATE, data_size=samples * 2))
        minute = 60 * NIGHT_RATE
        for first in range(0, samples, minute):
            piece = np.zeros(minute, np.int16)
            for t in NIGHT_CALLS:
                at = int(t * NIGHT_RATE) - first
                if -call.size < at < minute:
                    lo, hi = max(at, 0), min(at + call.size, minute)
                    piece[lo:hi] = call[lo - at : hi - at]
            f.write(piece.tobytes())
    partial.rename(path)
    return path


def peak_memory_night(root):
    path = night_recording()
    model_dir = ModelDir(root / "night_models")
    # logit = mean dB of the window + 80: digital silence is -100 dB, a window holding a call ~-60 dB.
    model_dir.add(
        "mel",
        variant(MEL_DETECTOR, {"inference.segment_duration_s": 3.0, "inference.segment_stride_s": 3.0}),
        audio.mel_detector(128, scale=1.0, bias=80.0),
    )
    code = textwrap.dedent(f"""
        import json
        import velmora_engine
        engine = velmora_engine.PyEngine("cpu", {str(model_dir.root)!r})
        result = engine.detect_audio([{str(path)!r}], "mel", threshold=0.5)[0]
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1]) // 1024
        print(json.dumps({{"peak": peak, "found": [[s.start_time_s, s.end_time_s] for s in result.segments],
                          "duration_s": result.duration_s, "recording": [result.recording_sample_rate,
                          result.recording_channels, result.recording_duration_s]}}))
    """)
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    result = json.loads(out)
    found = result["found"]
    # Every call is found by the windows that overlap it, and nothing else is.
    expected = sorted(
        {(w, w + 3.0) for t in NIGHT_CALLS for w in (3.0 * (t // 3.0), 3.0 * ((t + 2.0) // 3.0)) if w < t + 2.0}
    )
    calls_found = [tuple(f) for f in found] == expected
    verdict = "each call found at its time" if calls_found else f"CALLS MISSED: {found}"
    print(
        f"peak memory of detect_audio() on {NIGHT_HOURS} h of 48 kHz mono 16-bit "
        f"({path.stat().st_size / 1e9:.2f} GB on disk), mel model at 16 kHz: {result['peak']} MiB in "
        f"{time.perf_counter() - start:.1f} s; goal < 400 MiB; {len(NIGHT_CALLS)} calls, "
        f"{len(found)} windows found, {verdict}; "
        f"recording {result['recording']}, duration {result['duration_s']} s",
        flush=True,
    )
    if not calls_found:
        raise SystemExit("the calls of the night recording were not found at their times")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        mel_features_hour(root)
        raw_against_floor(root)
        peak_memory_hour(root)
        peak_memory_night(root)
