"""Writes resize cases with Pillow's Image.resize(BILINEAR) results for the core's resizer test.

Each file: b"VRZ1", then source width, source height, target width, target height (u32, little
endian), the source RGB bytes and Pillow's RGB bytes.
"""

import struct
import sys
from pathlib import Path

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from support.images import photo_like, sharp_pattern  # noqa: E402

CASES = [
    ("photo_halve", photo_like(640, 480, 1), 320, 240),
    ("photo_odd_shrink", photo_like(641, 479, 2), 213, 161),
    ("photo_enlarge", photo_like(160, 120, 3), 1000, 700),
    ("photo_one_axis", photo_like(640, 480, 4), 640, 361),
    ("photo_other_axis", photo_like(640, 480, 5), 97, 480),
    ("photo_12mp_to_1280", photo_like(4000, 3000, 6), 1280, 960),
    ("sharp_shrink", sharp_pattern(101, 37), 50, 80),
    ("sharp_enlarge", sharp_pattern(9, 7), 64, 61),
    ("sharp_thin", sharp_pattern(257, 9), 3, 3),
    ("one_column_shrink", photo_like(1, 50, 7), 1, 17),
    ("one_column_widen", photo_like(1, 50, 8), 7, 50),
    ("one_row", photo_like(60, 1, 9), 13, 1),
    ("one_pixel", photo_like(1, 1, 10), 5, 5),
    ("same_size", photo_like(33, 17, 11), 33, 17),
    # Pillow resizes vertically first when the height loses more than twice as many pixels as
    # the width, else horizontally first; the order shows in the rounding.
    ("tall_to_tiny", photo_like(3, 1000, 12), 1, 12),
    ("wide_to_tiny", photo_like(1000, 3, 13), 12, 1),
    ("vertical_first_shrink", photo_like(300, 2000, 14), 200, 50),
    ("vertical_first_widening", photo_like(400, 400, 16), 800, 100),
    ("horizontal_first_both_shrink", photo_like(1000, 800, 21), 500, 300),
    ("horizontal_first_enlarge", photo_like(100, 100, 18), 200, 150),
]


def main(out_dir):
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, source, width, height in CASES:
        expected = np.asarray(Image.fromarray(source).resize((width, height), Image.BILINEAR))
        h, w = source.shape[:2]
        with open(out / f"{name}.vrz", "wb") as f:
            f.write(b"VRZ1" + struct.pack("<4I", w, h, width, height))
            f.write(np.ascontiguousarray(source).tobytes())
            f.write(np.ascontiguousarray(expected).tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
