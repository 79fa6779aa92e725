"""Untrusted pictures: every kind of bad file fails that file alone, with the decoder's reason.

Decoded pixel values are read back through a model whose location map is one colour plane of the
input: on a picture of one colour the only peak is the bottom-right cell and its confidence is
that channel's value / 255.
"""

import struct
import zlib

import numpy as np
import pytest
from PIL import Image

from support import images, models
from support.manifests import HEATMAP, variant
from velmora_engine import VelmoraEngineError

SIZE = 8


def plane_model_dir(model_dir):
    for channel in range(3):
        sections = variant(
            HEATMAP,
            {
                "inference.strategy": "single",
                "model.subtype": "standard",
                "preprocessing.method": "resize",
                "preprocessing.input_size": [SIZE, SIZE],
            },
        )
        model_dir.add(f"plane{channel}", sections, models.heatmap_from_input((SIZE, SIZE), channel=channel))
    return model_dir.root


@pytest.fixture
def engine(make_engine, model_dir):
    return make_engine(plane_model_dir(model_dir))


def rgb_of(engine, path):
    values = []
    for channel in range(3):
        found = engine.detect([str(path)], f"plane{channel}", threshold=0.0)[0].detections
        values.append(round(found[0].confidence * 255) if found else 0)
    return tuple(values)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_with_header(width, height, bit_depth=8, colour=2, body=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + body + png_chunk(b"IEND", b"")


class TestConversions:
    def test_rgb_jpeg_and_png(self, engine, tmp_path):
        colour = np.full((SIZE, SIZE, 3), (10, 200, 30), np.uint8)
        assert rgb_of(engine, images.write(tmp_path / "a.png", colour)) == (10, 200, 30)
        jpeg = rgb_of(engine, images.write(tmp_path / "a.jpg", colour, quality=100))
        assert max(abs(a - b) for a, b in zip(jpeg, (10, 200, 30))) <= 3

    @pytest.mark.parametrize(
        "mode, value, expected",
        [
            ("L", 77, (77, 77, 77)),
            ("P", None, (10, 200, 30)),
            ("RGBA", (10, 200, 30, 5), (10, 200, 30)),
            ("LA", (90, 0), (90, 90, 90)),
            ("I;16", 0xABCD, (0xAB, 0xAB, 0xAB)),
        ],
    )
    def test_png_colour_types_become_8_bit_rgb(self, engine, tmp_path, mode, value, expected):
        if mode == "P":
            picture = Image.new("P", (SIZE, SIZE), 1)
            picture.putpalette([0, 0, 0, 10, 200, 30] + [0] * 762)
        else:
            picture = Image.new(mode, (SIZE, SIZE), value)
        path = tmp_path / "p.png"
        picture.save(path)
        assert rgb_of(engine, path) == expected

    def test_sixteen_bit_rgb_png(self, engine, tmp_path):
        raw = b"".join(b"\x00" + struct.pack(">HHH", 0x1234, 0xFF00, 0x0A0A) * SIZE for _ in range(SIZE))
        path = tmp_path / "rgb16.png"
        path.write_bytes(png_with_header(SIZE, SIZE, 16, 2, png_chunk(b"IDAT", zlib.compress(raw))))
        assert rgb_of(engine, path) == (0x12, 0xFF, 0x0A)

    @pytest.mark.parametrize(
        "mode, value, expected",
        [("L", 77, (77, 77, 77)), ("CMYK", (255, 0, 0, 0), (0, 255, 255)), ("CMYK", (0, 0, 0, 255), (0, 0, 0))],
    )
    def test_greyscale_and_cmyk_jpegs(self, engine, tmp_path, mode, value, expected):
        path = tmp_path / "j.jpg"
        Image.new(mode, (SIZE, SIZE), value).save(path, quality=100)
        got = rgb_of(engine, path)
        assert max(abs(a - b) for a, b in zip(got, expected)) <= 3, got


class TestRefusals:
    @pytest.fixture
    def skip_reason(self, engine, warnings_of, tmp_path):
        def reason(name, content=None, directory=False):
            path = tmp_path / name
            if directory:
                path.mkdir()
            elif content is not None:
                path.write_bytes(content)
            with pytest.raises(VelmoraEngineError, match="All files failed processing."):
                engine.detect([str(path)], "plane0", threshold=0.0)
            prefix = f"skipping {path}: "
            return [w for w in warnings_of() if w.startswith(prefix)][-1][len(prefix) :]

        return reason

    def test_text_file_and_directory_named_jpg(self, skip_reason):
        assert (
            skip_reason("notes.jpg", b"not a picture")
            == "Failed to decode image: The image format could not be determined"
        )
        assert (
            skip_reason("folder.jpg", directory=True) == "Failed to decode image: not a regular file (it is a folder)"
        )
        assert skip_reason("missing.jpg").startswith("Image file not found: ")

    def test_fifo_named_like_a_picture_does_not_stall(self, skip_reason, tmp_path):
        import os

        os.mkfifo(tmp_path / "pipe.jpg")
        assert skip_reason("pipe.jpg") == "Failed to decode image: not a regular file (it is a FIFO)"

    def test_png_with_bad_crc(self, skip_reason):
        good = images.encode(np.zeros((SIZE, SIZE, 3), np.uint8))
        bad = bytearray(good)
        bad[29] ^= 0xFF  # inside the IHDR CRC
        assert skip_reason("crc.png", bytes(bad)).startswith("Failed to decode image: PNG: ")

    def test_zero_sized_png(self, skip_reason):
        assert skip_reason("empty.png", png_with_header(0, 5)).startswith("Failed to decode image: PNG: ")

    @pytest.mark.parametrize(
        "name, maker",
        [
            ("huge.png", lambda: png_with_header(60000, 60000)),
            ("huge.jpg", lambda: _jpeg_with_size(60000, 60000)),
        ],
    )
    def test_declared_sizes_over_the_limit_are_refused_before_decoding(self, skip_reason, name, maker):
        assert skip_reason(name, maker()) == (
            "Failed to decode image: image of 60000x60000 exceeds the decoder memory limit of 536870912 bytes"
        )

    def test_jpeg_cut_in_its_header(self, skip_reason):
        data = images.encode(images.photo_like(64, 64), "JPEG")
        assert skip_reason("cut.jpg", data[:100]).startswith("Failed to decode image: ")

    def test_progressive_scan_bomb_is_refused(self, skip_reason):
        # A progressive JPEG whose scans repeat far past any real encoder's count.
        data = images.encode(images.photo_like(16, 16), "JPEG", progressive=True)
        sos = data.index(b"\xff\xda")
        scans = data[sos : data.rindex(b"\xff\xd9")]
        first_scan_end = scans.index(b"\xff\xda", 2)
        bomb = data[:sos] + scans[:first_scan_end] * 400 + b"\xff\xd9"
        assert skip_reason("bomb.jpg", bomb) == "Failed to decode image: JPEG has more than 256 progressive scans"


def _jpeg_with_size(width, height):
    data = bytearray(images.encode(np.zeros((8, 8, 3), np.uint8), "JPEG"))
    sof = data.index(b"\xff\xc0")
    data[sof + 5 : sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


class TestTruncatedJpeg:
    def test_a_jpeg_cut_in_its_data_is_analysed_with_a_warning(self, engine, tmp_path, warnings_of):
        data = images.encode(images.photo_like(256, 256), "JPEG", quality=90)
        path = tmp_path / "battery_died.jpg"
        path.write_bytes(data[: len(data) * 2 // 3])
        results = engine.detect([str(path)], "plane0", threshold=0.0)
        assert results[0].image_size == (256, 256)
        assert warnings_of("velmora_engine.image") == [
            f"image data of {path} ended early; the missing part of the picture is grey"
        ]


def test_the_resize_kernel_is_the_best_the_cpu_offers_and_is_said_once(model_dir, tmp_path):
    """The kernel is chosen from the CPU itself (cpuid and xgetbv), not the compiler's runtime, and
    a DEBUG record says which, once per process: a slow fallback is visible, never silent."""
    import subprocess
    import sys

    from support.manifests import COLOUR_CLASSIFIER

    model_dir.add("colours", COLOUR_CLASSIFIER, models.colour_classifier(), labels=["red", "green", "blue"])
    picture = images.write(tmp_path / "photo.jpg", images.photo_like(300, 200))
    code = (
        "import logging, sys, velmora_engine\n"
        "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(name)s|%(message)s')\n"
        f"engine = velmora_engine.PyEngine('cpu', {str(model_dir.root)!r})\n"
        f"for _ in range(2): engine.classify([{str(picture)!r}], 'colours')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    flags = next((line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags")), [])
    expected = "avx2" if "avx2" in flags else "scalar"
    assert [line for line in out.splitlines() if line.startswith("velmora_engine.resize|")] == [
        f"velmora_engine.resize|resize kernel: {expected}"
    ]
