"""Writes log-mel cases with numpy's results for the core's mel test.

Each file: b"VMEL", sample rate, n_fft, hop length, n_mels (u32), fmin, fmax, top_db (f32), the
sample count (u64) and the samples (f32), numpy's filterbank (f32, n_mels x n_fft/2+1), the frame
count (u64) and numpy's dB values (f32, n_mels x frames, band-major). All little endian.
"""

import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from support.audio import log_mel, mel_filterbank  # noqa: E402


def chirp(seconds, rate, low, high):
    t = np.arange(int(seconds * rate)) / rate
    return 0.4 * np.sin(2 * np.pi * (low * t + (high - low) * t * t / (2 * seconds)))


RNG = np.random.default_rng(17)
CASES = [
    ("noise", 16000, 1024, 320, 128, 0.0, 8000.0, 80.0, 0.3 * RNG.standard_normal(16000)),
    ("chirp", 16000, 1024, 320, 128, 0.0, 8000.0, 80.0, chirp(1.0, 16000, 100, 7000)),
    ("silence", 16000, 1024, 320, 128, 0.0, 8000.0, 80.0, np.zeros(4000)),
    (
        "small",
        22050,
        512,
        128,
        40,
        50.0,
        11025.0,
        60.0,
        chirp(0.5, 22050, 300, 9000) + 0.05 * RNG.standard_normal(11025),
    ),
]


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, rate, n_fft, hop, n_mels, fmin, fmax, top_db, signal in CASES:
        samples = np.asarray(signal, np.float32)
        bank = mel_filterbank(rate, n_fft, n_mels, fmin, fmax).astype(np.float32)
        db = log_mel(samples, rate, n_fft, hop, n_mels, fmin, fmax, top_db).astype(np.float32)
        with open(out / f"{name}.vmel", "wb") as f:
            f.write(b"VMEL" + struct.pack("<4I3f", rate, n_fft, hop, n_mels, fmin, fmax, top_db))
            f.write(struct.pack("<Q", samples.size) + samples.tobytes())
            f.write(bank.tobytes())
            f.write(struct.pack("<Q", db.shape[1]) + np.ascontiguousarray(db).tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
