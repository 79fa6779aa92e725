"""Pictures generated at test time."""

import io

import numpy as np
from PIL import Image


def photo_like(width, height, seed=0):
    """Smooth gradients with texture and a few sharp edges, like a photograph."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    r = 128 + 100 * np.sin(x / max(width, 1) * 6.0) * np.cos(y / max(height, 1) * 4.0)
    g = 128 + 90 * np.cos((x + y) / max(width + height, 1) * 9.0)
    b = 255 * (x / max(width - 1, 1))
    img = np.stack([r, g, b], axis=-1) + rng.normal(0, 12, (height, width, 3))
    img[height // 3 : height // 2, width // 4 : width // 2] = [240, 30, 20]
    return np.clip(img, 0, 255).astype(np.uint8)


def sharp_pattern(width, height):
    """A checkerboard of single pixels with a bright cross: the hardest case for a resizer."""
    y, x = np.mgrid[0:height, 0:width]
    img = np.zeros((height, width, 3), dtype=np.uint8)
    img[(x + y) % 2 == 0] = [255, 255, 255]
    img[height // 2, :] = [255, 0, 0]
    img[:, width // 2] = [0, 0, 255]
    return img


def encode(array, fmt="PNG", **options):
    buffer = io.BytesIO()
    Image.fromarray(array).save(buffer, format=fmt, **options)
    return buffer.getvalue()


def write(path, array, fmt=None, **options):
    fmt = fmt or ("JPEG" if str(path).lower().endswith((".jpg", ".jpeg")) else "PNG")
    data = encode(array, fmt, **options)
    with open(path, "wb") as f:
        f.write(data)
    return path
