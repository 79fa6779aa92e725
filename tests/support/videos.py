"""Videos made by the tests with PyAV: a bright square that moves, frame by frame, over a dark
background, in the containers and codecs camera traps write."""

from fractions import Fraction
from pathlib import Path

import numpy as np

WIDTH, HEIGHT = 160, 96
SQUARE = 16
# The encoder of each codec the tests write, where FFmpeg's default encoder is not the one wanted.
ENCODERS = {"hevc": "libx265"}


def encoder_missing(codec: str):
    """Why PyAV cannot write `codec` here (its FFmpeg lacks the encoder), or None."""
    import av

    encoder = ENCODERS.get(codec, codec)
    return None if encoder in av.codecs_available else f"PyAV's FFmpeg has no {encoder} encoder (av.codecs_available)"


def square_at(number: int, width: int = WIDTH, height: int = HEIGHT) -> tuple[int, int]:
    """The top-left corner of the square in frame `number`: it moves 4 pixels right a frame, and
    wraps round."""
    return (8 + 4 * number) % (width - SQUARE - 8), (height - SQUARE) // 2


def picture(number: int, width: int = WIDTH, height: int = HEIGHT) -> np.ndarray:
    pixels = np.full((height, width, 3), 24, np.uint8)
    x, y = square_at(number, width, height)
    pixels[y : y + SQUARE, x : x + SQUARE] = (255, 255, 255)
    return pixels


def write(
    path: Path,
    codec: str = "h264",
    frames: int = 30,
    rate: int = 10,
    times_s=None,
    width: int = WIDTH,
    height: int = HEIGHT,
    creation_time=None,
    pixels=picture,
    rotation=None,
    hflip=False,
    options=None,
) -> Path:
    """A video of `frames` frames at `rate` frames a second, or at the times `times_s` (a variable
    frame rate); frame n shows `pixels(n)`; `options` are the encoder's. With `rotation` (degrees
    counterclockwise) and `hflip`, the container's display matrix says to turn (then mirror) the
    frames to show them."""
    import av

    with av.open(str(path), "w") as container:
        if creation_time:
            container.metadata["creation_time"] = creation_time
        stream = container.add_stream(ENCODERS.get(codec, codec), rate=rate)
        stream.width, stream.height = width, height
        stream.pix_fmt = "yuvj420p" if codec == "mjpeg" else "yuv420p"
        if rotation is not None:
            stream.set_display_rotation(rotation, hflip=hflip)
        if codec == "h264":
            stream.options = {"crf": "10", "preset": "ultrafast"}
        if codec == "hevc":
            stream.options = {"crf": "10", "preset": "ultrafast", "x265-params": "log-level=error"}
        if codec == "mjpeg":
            stream.options = {"qmin": "1", "qmax": "2"}
        stream.options = {**stream.options, **(options or {})}  # the encoder's own, as FFmpeg names them
        base = Fraction(1, 1000) if times_s is not None else Fraction(1, rate)
        stream.time_base = base
        count = len(times_s) if times_s is not None else frames
        for n in range(count):
            frame = av.VideoFrame.from_ndarray(pixels(n), format="rgb24")
            frame.pts = round(times_s[n] / base) if times_s is not None else n
            frame.time_base = base
            for packet in stream.encode(frame):
                container.mux(packet)
        for packet in stream.encode():
            container.mux(packet)
    return path


def frame_times(path: Path) -> list[float]:
    """The presentation times of every frame, from the first, as PyAV decodes them."""
    import av

    with av.open(str(path)) as container:
        stream = container.streams.video[0]
        times = [frame.pts * stream.time_base for frame in container.decode(stream)]
    return [float(t - times[0]) for t in times]


def every_frame(path: Path) -> list:
    """Every frame as RGB (height x width x 3), decoded in turn."""
    import av

    with av.open(str(path)) as container:
        return [frame.to_ndarray(format="rgb24") for frame in container.decode(container.streams.video[0])]


def truncate(path: Path, keep: float) -> Path:
    """The file cut to `keep` of its length, as a card pulled out mid-write leaves it."""
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * keep)])
    return path
