"""Camera-trap-like test pictures: what a JPEG decoder and a resizer meet in the field.

A 1/f ("pink") texture of vegetation and ground, a bright sky band at the top, an animal-shaped
dark body with its own fur texture, lens vignetting and sensor noise, saved as 4:2:0 JPEG at
quality 90 as trail cameras write them. Flat or synthetic gradients decode far faster than real
photographs and would flatter the decoder.
"""

import io

import numpy as np
from PIL import Image


def _pink(height, width, rng, exponent=1.0):
    noise = rng.normal(size=(height, width)).astype(np.float32)
    spectrum = np.fft.rfft2(noise)
    fy = np.fft.fftfreq(height)[:, None]
    fx = np.fft.rfftfreq(width)[None, :]
    radius = np.sqrt(fx * fx + fy * fy)
    radius[0, 0] = 1.0
    field = np.fft.irfft2(spectrum / radius**exponent, s=(height, width)).astype(np.float32)
    return (field - field.mean()) / (field.std() + 1e-6)


def _upsampled(field, width, height):
    return np.asarray(Image.fromarray(field, mode="F").resize((width, height), Image.BICUBIC))


def camera_trap_like(width, height, seed=0):
    rng = np.random.default_rng(seed)
    # The textures are made at a quarter of the size and enlarged (full-size FFTs take seconds);
    # the noise added at the end supplies the finest detail.
    small_w, small_h = max(width // 4, 8), max(height // 4, 8)
    texture = _upsampled(_pink(small_h, small_w, rng), width, height)
    fine = _upsampled(_pink(small_h, small_w, rng, exponent=0.5), width, height)
    y, x = (a.astype(np.float32) for a in np.ogrid[0:height, 0:width])
    # Ground and vegetation: greens and browns driven by the texture.
    img = np.empty((height, width, 3), np.float32)
    img[..., 0] = 95 + 38 * texture + 12 * fine
    img[..., 1] = 105 + 42 * texture + 14 * fine
    img[..., 2] = 70 + 25 * texture + 10 * fine
    # Sky: the top fifth, bright and smooth, blending into the canopy.
    sky = np.clip((height * 0.2 - y) / (height * 0.05), 0, 1)[..., None]
    img = img * (1 - sky) + np.array([200, 215, 235], np.float32) * sky + 6 * fine[..., None] * sky
    # An animal: a dark ellipse body with a head, its own fur texture.
    cx, cy = width * (0.35 + 0.3 * rng.random()), height * (0.55 + 0.15 * rng.random())
    body = ((x - cx) / (width * 0.12)) ** 2 + ((y - cy) / (height * 0.09)) ** 2 < 1
    head = ((x - cx - width * 0.11) / (width * 0.04)) ** 2 + ((y - cy + height * 0.06) / (height * 0.045)) ** 2 < 1
    animal = (body | head)[..., None]
    fur = np.stack([70 + 20 * fine, 55 + 16 * fine, 40 + 12 * fine], axis=-1)
    img = np.where(animal, fur, img)
    # Vignetting and sensor noise.
    r2 = ((x - width / 2) / (width / 2)) ** 2 + ((y - height / 2) / (height / 2)) ** 2
    img *= (1 - 0.25 * r2)[..., None]
    img += rng.standard_normal(img.shape, dtype=np.float32) * 4
    return np.clip(img, 0, 255).astype(np.uint8)


def camera_trap_jpeg(width, height, seed=0):
    buffer = io.BytesIO()
    Image.fromarray(camera_trap_like(width, height, seed)).save(buffer, format="JPEG", quality=90, subsampling="4:2:0")
    return buffer.getvalue()
