"""Audio for the tests: WAV files of every supported encoding, written byte by byte, test
signals, a numpy reference of the log-mel features, and synthetic audio models."""

import struct

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
SUBTYPE_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def wav_bytes(
    frames, rate, bits=16, is_float=False, extensible=False, data_size=None, extra_chunk=None, riff_size=None, tail=b""
):
    """frames: [n] or [n, channels] of integer sample values (or floats for is_float)."""
    frames = np.asarray(frames)
    channels = 1 if frames.ndim == 1 else frames.shape[1]
    flat = frames.reshape(-1)
    if is_float:
        data = flat.astype("<f4").tobytes()
    elif bits == 8:
        data = (flat.astype(np.int64) + 128).astype(np.uint8).tobytes()
    elif bits == 16:
        data = flat.astype("<i2").tobytes()
    elif bits == 24:
        data = b"".join(int(v).to_bytes(3, "little", signed=True) for v in flat)
    else:
        data = flat.astype("<i4").tobytes()
    code = FLOAT if is_float else PCM
    align = channels * bits // 8
    fmt = struct.pack("<HHIIHH", EXTENSIBLE if extensible else code, channels, rate, rate * align, align, bits)
    if extensible:
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", code) + SUBTYPE_TAIL
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if extra_chunk is not None:
        chunks += extra_chunk
    size = len(data) if data_size is None else data_size
    chunks += b"data" + struct.pack("<I", size) + data + (b"\0" if len(data) % 2 and not tail else b"") + tail
    riff = 4 + len(chunks) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", riff) + b"WAVE" + chunks


def write_wav(path, frames, rate, **kwargs):
    path.write_bytes(wav_bytes(frames, rate, **kwargs))
    return str(path)


def tone(seconds, rate, frequency=440.0, amplitude=0.5, seed=None):
    t = np.arange(int(round(seconds * rate))) / rate
    signal = amplitude * np.sin(2 * np.pi * frequency * t)
    if seed is not None:
        signal += 0.05 * np.random.default_rng(seed).standard_normal(t.size)
    return signal


def to_int16(signal):
    return np.clip(np.round(signal * 32767), -32768, 32767).astype(np.int16)


# ---- the log-mel features, written from the mathematics with numpy --------------------------------


def slaney_hz_to_mel(hz):
    hz = np.asarray(hz, np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    logstep = np.log(6.4) / 27.0
    return np.where(
        hz < min_log_hz, hz / f_sp, min_log_hz / f_sp + np.log(np.maximum(hz, 1e-12) / min_log_hz) / logstep
    )


def slaney_mel_to_hz(mel):
    mel = np.asarray(mel, np.float64)
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel, logstep = min_log_hz / f_sp, np.log(6.4) / 27.0
    return np.where(mel < min_log_mel, mel * f_sp, min_log_hz * np.exp((mel - min_log_mel) * logstep))


def mel_filterbank(sample_rate, n_fft, n_mels, fmin, fmax):
    mels = np.linspace(slaney_hz_to_mel(fmin), slaney_hz_to_mel(fmax), n_mels + 2)
    hz = slaney_mel_to_hz(mels)
    bins = hz / (sample_rate / n_fft)
    k = np.arange(n_fft // 2 + 1, dtype=np.float64)
    weights = np.zeros((n_mels, k.size))
    for m in range(n_mels):
        lower, centre, upper = bins[m], bins[m + 1], bins[m + 2]
        rising = (k - lower) / (centre - lower)
        falling = (upper - k) / (upper - centre)
        weights[m] = np.where((k >= lower) & (k < centre), rising, np.where((k >= centre) & (k <= upper), falling, 0))
        weights[m] *= 2.0 / (hz[m + 2] - hz[m])
    return weights


def log_mel(samples, sample_rate, n_fft, hop, n_mels, fmin, fmax, top_db):
    samples = np.asarray(samples, np.float64)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))
    frames = 1 + (samples.size - n_fft) // hop
    stacked = np.stack([samples[t * hop : t * hop + n_fft] * window for t in range(frames)])
    power = np.abs(np.fft.rfft(stacked, axis=1)) ** 2
    mel = mel_filterbank(sample_rate, n_fft, n_mels, fmin, fmax) @ power.T
    db = 10 * np.log10(np.maximum(mel, 1e-10))
    return np.maximum(db, db.max() - top_db)


# ---- audio models -----------------------------------------------------------------------------------


def _model(nodes, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, "audio", inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def mel_detector(n_mels, scale=1.0, bias=0.0):
    """[B, 1, n_mels, T] -> logits [B, 1] = scale x mean of the window's dB values + bias."""
    nodes = [
        helper.make_node("ReduceMean", ["mel"], ["mean"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Reshape", ["mean", "shape"], ["flat"]),
        helper.make_node("Mul", ["flat", "scale"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["logits"]),
    ]
    initializers = [
        numpy_helper.from_array(np.array([-1, 1], np.int64), "shape"),
        numpy_helper.from_array(np.array(scale, np.float32), "scale"),
        numpy_helper.from_array(np.array(bias, np.float32), "bias"),
    ]
    return _model(
        nodes,
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["batch", 1, n_mels, "frames"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", 1])],
        initializers,
    )


def raw_classifier(window_samples, weights, output_names=("logits",)):
    """[B, window] -> logits [B, C] = [mean, max, min of the window] @ weights ([3, C]); extra
    output names get a copy of the logits (the engine reads the one named "label")."""
    weights = np.asarray(weights, np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["audio"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("ReduceMax", ["audio"], ["max"], axes=[1], keepdims=1),
        helper.make_node("ReduceMin", ["audio"], ["min"], axes=[1], keepdims=1),
        helper.make_node("Concat", ["mean", "max", "min"], ["features"], axis=1),
        helper.make_node("MatMul", ["features", "weights"], ["scores"]),
    ]
    outputs = []
    for name in output_names:
        nodes.append(helper.make_node("Identity", ["scores"], [name]))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", weights.shape[1]]))
    return _model(
        nodes,
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["batch", window_samples])],
        outputs,
        [numpy_helper.from_array(weights, "weights")],
    )
