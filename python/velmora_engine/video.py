"""Videos: their frames decoded by PyAV (the `video` extra), sampled by the video's own clock, and
run through the engine from memory (`PyEngine.process_frames`): one result per video.

A thread of its own decodes a video (PyAV lets the interpreter go while FFmpeg decodes and
converts) and hands the sampled frames, as RGB planes, to the caller's thread, which gives them to
the engine a few at a time with the interpreter released: the engine works on some frames while the
next are decoded. No frame is written to disk or encoded again.

Frame times come from the stream's timestamps (pts x time_base), counted from the first frame, so
variable frame rates are sampled by their real times. A frame's number is its position in the
stream's presentation order, from 0.

A frame is analysed as it is displayed: the track's display matrix (what a phone or a camera held
on its side writes; FFmpeg once showed it as a "rotate" tag), when it turns the picture by quarter
turns or mirrors it, is applied to each sampled frame, so that boxes, sizes and drawings are those
of the displayed frame. A turn by another angle is not applied.
"""

import datetime
import math
import os
import queue
import struct
import threading
from fractions import Fraction
from typing import Any, Iterator, NamedTuple, Optional

# Frames handed to the engine in one call, at most: enough to keep it busy between hand-overs, few
# enough that the frames held (decoded, converted, waiting) stay a small, fixed amount of memory.
FRAMES_A_CALL = 4
# Sampled frames decoded ahead of the engine, at most.
FRAMES_AHEAD = 8

# What a frame's time is compared with, so that a frame at exactly a multiple of the interval
# (1.0 s in a 30 fps video's time base) is not lost to rounding.
_TIME_TOLERANCE_S = 1e-6


class Sampling(NamedTuple):
    """Which frames of a video are analysed: the first always, then one every `every_s` seconds of the
    video's time, or every `every_frame`-th frame when that is set; at most `max_frames` a video."""

    every_s: float = 1.0
    every_frame: Optional[int] = None
    max_frames: Optional[int] = None

    def settings(self) -> dict:
        """As a run's settings keep them."""
        return {"every_s": None if self.every_frame else self.every_s, "every_frame": self.every_frame,
                "max_frames": self.max_frames}  # fmt: skip


class VideoError(Exception):
    """A video that cannot be read whole: `failure` says why, `partial` holds the result of the
    frames decoded before the damage (None when there were none)."""

    def __init__(self, failure: str, partial: Optional[dict] = None):
        super().__init__(failure)
        self.failure = failure
        self.partial = partial


class SampledFrame(NamedTuple):
    number: int  # in presentation order, from 0
    time_s: float  # from the first frame
    rgb: Any  # an rgb24 av.VideoFrame


class _Sampler:
    def __init__(self, sampling: Sampling):
        self.sampling = sampling
        self.next_s = 0.0
        self.taken = 0

    def wants(self, number: int, time_s: float) -> bool:
        s = self.sampling
        if number == 0 or self.taken == 0:
            wanted = True
        elif s.every_frame:
            wanted = number % s.every_frame == 0
        else:
            wanted = time_s + _TIME_TOLERANCE_S >= self.next_s
        if wanted:
            self.taken += 1
            if not s.every_frame:
                self.next_s = (math.floor((time_s + _TIME_TOLERANCE_S) / s.every_s) + 1) * s.every_s
        return wanted

    def full(self) -> bool:
        return self.sampling.max_frames is not None and self.taken >= self.sampling.max_frames


class VideoInfo(NamedTuple):
    frame_rate: Optional[float]
    width: int
    height: int
    captured: Optional[str]  # the container's creation time, with its offset where it has one
    declared_frames: int  # the frames the container says it holds (0: it does not say)


def _creation_time(metadata: dict) -> Optional[str]:
    """The container's creation time as ISO text, to the second, or None. MP4 and MOV keep it in UTC
    (FFmpeg gives it with its "Z"), Matroska too: it is written so ("2024-05-01T06:12:09+00:00"),
    as a picture's capture time is written with the offset its camera gives. QuickTime's own
    creation date, which carries the camera's offset ("2024-05-01T08:12:09+0200"), comes first; a
    time without a zone is written as it stands."""
    for key in ("com.apple.quicktime.creationdate", "creation_time"):
        text = metadata.get(key)
        if not text:
            continue
        try:
            when = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            continue
        if when.year < 1971:  # the zero time of MP4 (1904) or of a camera whose clock was never set
            continue
        return when.replace(microsecond=0).isoformat()
    return None


class _Display(NamedTuple):
    """How a decoded frame becomes the displayed one: transposed first, then its rows and columns
    reversed."""

    transposed: bool
    flip_rows: bool
    flip_columns: bool


def _display(frame) -> Optional[_Display]:
    """What a frame's display matrix does to it, when it is a quarter turn or a mirror; None for a
    frame displayed as decoded (or turned by another angle). The matrix maps a decoded pixel (x, y)
    to the displayed (a x + c y, b x + d y), in 16.16 fixed point."""
    try:
        from av.sidedata.sidedata import Type

        data = frame.side_data.get(Type.DISPLAYMATRIX)
    except (ImportError, AttributeError):  # a PyAV that does not give it
        return None
    if data is None or len(bytes(data)) < 36:
        return None
    matrix = struct.unpack("=9i", bytes(data)[:36])
    a, b, c, d = (round(v / 65536) for v in (matrix[0], matrix[1], matrix[3], matrix[4]))
    if abs(a) == 1 and abs(d) == 1 and b == c == 0:
        turn = _Display(False, d < 0, a < 0)
    elif abs(b) == 1 and abs(c) == 1 and a == d == 0:
        turn = _Display(True, b < 0, c < 0)
    else:
        return None
    return turn if any(turn) else None


def _displayed(rgb, turn: Optional[_Display]):
    """An rgb24 frame as it is displayed."""
    if turn is None:
        return rgb
    import av
    import numpy

    pixels = rgb.to_ndarray()
    if turn.transposed:
        pixels = pixels.transpose(1, 0, 2)
    if turn.flip_rows:
        pixels = pixels[::-1]
    if turn.flip_columns:
        pixels = pixels[:, ::-1]
    return av.VideoFrame.from_ndarray(numpy.ascontiguousarray(pixels), format="rgb24")


def frames(path: str, sampling: Sampling, info: Optional[list] = None) -> Iterator[SampledFrame]:
    """The sampled frames of a video, decoded in this thread; `info`, when given, gets the video's
    `VideoInfo` appended once the file is open. Raises VideoError when the file cannot be opened, a
    frame cannot be decoded, or the video ends before the frames its container declares.

    The stream's packets are first read without being decoded (`_index`): where its groups of
    pictures are closed, only the groups that hold a sampled frame are decoded, each from its
    keyframe to the last sampled frame in it — the frames decoded are the same as those of a
    decoding of every frame, at the same times. Damage in a part of the video that is not decoded
    is not seen, as after the last frame of a capped sampling. A stream that does not allow it is
    decoded whole."""
    import av

    try:
        container = av.open(path)
    except (av.FFmpegError, OSError, ValueError) as error:
        raise VideoError(f"cannot open the video: {_reason(error)}") from None
    with container:
        if not container.streams.video:
            raise VideoError("the file holds no video stream")
        stream = container.streams.video[0]
        rate = stream.average_rate or stream.guessed_rate
        video = VideoInfo(
            float(rate) if rate else None,
            stream.codec_context.width,
            stream.codec_context.height,
            _creation_time({**container.metadata, **stream.metadata}),
            stream.frames or 0,
        )
        if info is not None:
            info.append(video)
        plan = _index(av, container, stream, sampling, stream.time_base or Fraction(1, 1))
    if plan is None:
        yield from _every_frame(av, path, sampling, video, info)
    else:
        yield from _sampled_groups(av, path, sampling, video, info, plan)


# Packets read past the group in which a capped sampling is full, at least: a frame shown before a
# later keyframe but decoded after it (an open group) comes within a decoder's reordering depth.
_REORDER_DEPTH = 16


class _Plan(NamedTuple):
    """The sampled frames of a stream whose groups of pictures are closed, worked out from its
    packets (read without decoding them), and the packets to decode for them."""

    wanted: dict  # pts -> (number, time) of each sampled frame
    last_of_group: dict  # the packet (in decoding order) of each sampled group's keyframe -> its last to decode
    packets: int  # the packets read
    full: bool  # the sampling's cap was reached (the packets after it were not all read)
    failure: Optional[str]  # why reading stopped before the end


def _index(av, container, stream, sampling: Sampling, time_base) -> Optional[_Plan]:
    """The plan of a stream, or None when its groups of pictures cannot be decoded apart: a packet
    without a timestamp or without data, two at one time, or a frame shown before its group's
    keyframe or after the next one (an open group, which needs the group before it). Groups are
    sampled as they are read whole (in a closed group every frame is shown after its keyframe and
    before the next), so that reading stops soon after a capped sampling is full."""
    sampler = _Sampler(sampling)
    wanted: dict[int, tuple[int, float]] = {}
    last_of_group: dict[int, int] = {}
    group: list[tuple[int, int]] = []  # (pts, packet) of the group being read
    numbered = 0  # the frames of the groups before it
    first = latest = key_pts = None
    seen: set[int] = set()
    stop_at = None  # with the sampling full: the packet at which reading stops
    failure = None

    def sample(members: list[tuple[int, int]]) -> None:
        nonlocal numbered
        for when, packet in sorted(members):
            if sampler.full():
                return
            if sampler.wants(numbered, float((when - first) * time_base)):
                wanted[when] = (numbered, float((when - first) * time_base))
                key = members[0][1]
                last_of_group[key] = max(last_of_group.get(key, packet), packet)
            numbered += 1

    i = -1
    try:
        for packet in container.demux(stream):
            if packet.pts is None and packet.size == 0:  # the end
                continue
            if packet.pts is None or packet.size == 0 or packet.pts in seen:
                return None
            i += 1
            when = packet.pts
            seen.add(when)
            if packet.is_keyframe:
                if latest is not None and when < latest:  # shown before a frame of the group before it
                    return None
                if group and not sampler.full():
                    sample(group)
                    if sampler.full():
                        stop_at = i + _REORDER_DEPTH
                group, key_pts = [], when
                if first is None:
                    first = when
            elif key_pts is None or when < key_pts:  # before the first keyframe, or shown before its own
                return None
            group.append((when, i))
            latest = when if latest is None else max(latest, when)
            if stop_at is not None and i >= stop_at and packet.is_keyframe:
                break
    except (av.FFmpegError, OSError, ValueError) as error:
        failure = _reason(error)
    if first is None:
        return None
    if group and not sampler.full():
        sample(group)
    if not wanted:
        return None
    return _Plan(wanted, last_of_group, i + 1, sampler.full(), failure)


def _opened(av, path):
    """The container of the video at `path` and its video stream, decoded by FFmpeg's frame threads
    (decoding runs ahead of the sampling)."""
    try:
        container = av.open(path)
    except (av.FFmpegError, OSError, ValueError) as error:
        raise VideoError(f"cannot open the video: {_reason(error)}") from None
    try:
        stream = container.streams.video[0]
    except BaseException:
        container.close()
        raise
    stream.thread_type = "AUTO"
    return container, stream


def _sampled_groups(av, path, sampling, video, info, plan: _Plan) -> Iterator[SampledFrame]:
    """`frames` of a stream whose groups of pictures are closed: only the packets from each sampled
    frame's keyframe to it decoded."""
    wanted, last_of_group = plan.wanted, plan.last_of_group
    last_packet = max(last_of_group.values())
    container, stream = _opened(av, path)
    with container:
        decoder = stream.codec_context
        turn: Optional[_Display] = None
        given = -1  # the number of the last frame given
        taken: set[int] = set()

        def take(decoded) -> Iterator[SampledFrame]:
            nonlocal turn, video, given
            for frame in decoded:
                number, time_s = wanted.get(frame.pts, (None, None))
                if number is None:
                    continue
                if not taken:  # the first frame: the displayed frame's size is the video's
                    turn = _display(frame)
                    if turn is not None and turn.transposed:
                        video = video._replace(width=video.height, height=video.width)
                        if info is not None:
                            info[-1] = video
                given = number
                taken.add(number)
                yield SampledFrame(number, time_s, _displayed(frame.reformat(format="rgb24"), turn))

        # The decoder goes on from a group's last packet given to the next group's keyframe, which
        # needs nothing before it: its frame threads keep decoding across the gap.
        i, group_end = -1, -1
        try:
            for packet in container.demux(stream):
                if packet.pts is None and packet.size == 0:
                    continue
                i += 1
                if i > last_packet:
                    break
                if packet.is_keyframe:
                    group_end = last_of_group.get(i, -1)
                if i <= group_end:
                    yield from take(decoder.decode(packet))
            yield from take(decoder.decode(None))
        except (av.FFmpegError, OSError, ValueError) as error:
            raise VideoError(f"decoding stopped after frame {max(given, 0)}: {_reason(error)}") from None
    missing = sorted(number for number, _ in wanted.values() if number not in taken)
    if missing:
        raise VideoError(f"frame {missing[0]} could not be decoded")
    if plan.full:
        return
    if plan.failure is not None:
        raise VideoError(f"reading stopped after frame {plan.packets - 1}: {plan.failure}")
    if video.declared_frames and plan.packets < video.declared_frames:
        raise VideoError(
            f"the video ends early: {plan.packets} of the {video.declared_frames} frames it declares are in "
            "the file (a truncated file)"
        )


def _every_frame(av, path, sampling, video, info) -> Iterator[SampledFrame]:
    """`frames` by decoding every frame in turn."""
    container, stream = _opened(av, path)
    with container:
        sampler = _Sampler(sampling)
        time_base = stream.time_base or Fraction(1, 1)
        first_pts = None
        number = -1
        turn: Optional[_Display] = None
        try:
            for frame in container.decode(stream):
                number += 1
                if number == 0:  # the displayed frame's size is the video's
                    turn = _display(frame)
                    if turn is not None and turn.transposed:
                        video = video._replace(width=video.height, height=video.width)
                        if info is not None:
                            info[-1] = video
                if frame.pts is None:  # no timestamp: the nominal rate says when it is
                    time_s = number / video.frame_rate if video.frame_rate else 0.0
                else:
                    if first_pts is None:
                        first_pts = frame.pts
                    time_s = float((frame.pts - first_pts) * time_base)
                if sampler.wants(number, time_s):
                    yield SampledFrame(number, time_s, _displayed(frame.reformat(format="rgb24"), turn))
                    if sampler.full():
                        return
        except (av.FFmpegError, OSError, ValueError) as error:
            raise VideoError(f"decoding stopped after frame {number}: {_reason(error)}") from None
        decoded = number + 1
        if decoded == 0:
            raise VideoError("the video has no frame that can be decoded")
        if video.declared_frames and decoded < video.declared_frames:
            raise VideoError(
                f"the video ends early: {decoded} of the {video.declared_frames} frames it declares could be "
                "decoded (a truncated file)"
            )


def _reason(error: Exception) -> str:
    text = getattr(error, "strerror", None) or str(error)
    return text.replace(f": '{getattr(error, 'filename', '')}'", "") if getattr(error, "filename", None) else text


class _Decoder:
    """`frames` on a thread of its own, FRAMES_AHEAD ahead of its reader at most."""

    def __init__(self, path: str, sampling: Sampling):
        self.queue: queue.Queue = queue.Queue(maxsize=FRAMES_AHEAD)
        self.info: list = []
        self.stop = threading.Event()
        self.thread = threading.Thread(
            target=self._run, args=(path, sampling), name="velmora-engine-video-decoder", daemon=True
        )
        self.thread.start()

    def _run(self, path: str, sampling: Sampling) -> None:
        try:
            for frame in frames(path, sampling, self.info):
                if not self._put(("frame", frame)):
                    return
            self._put(("end", None))
        except VideoError as error:
            self._put(("error", error))
        except BaseException as error:  # raised again in the reader's thread
            self._put(("crash", error))

    def _put(self, message) -> bool:
        while not self.stop.is_set():
            try:
                self.queue.put(message, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def batches(self) -> Iterator[list[SampledFrame]]:
        """The sampled frames, a few at a time: those decoded by the time the engine is free."""
        while True:
            kind, value = self.queue.get()
            batch = []
            while kind == "frame":
                batch.append(value)
                if len(batch) >= FRAMES_A_CALL:
                    break
                try:
                    kind, value = self.queue.get_nowait()
                except queue.Empty:
                    break
            if batch:
                yield batch
            if kind == "frame":
                continue
            if kind == "end":
                return
            if kind == "error":
                raise value
            if kind == "crash":
                raise value

    def close(self) -> None:
        self.stop.set()
        self.thread.join()


def as_frames(batch: list[SampledFrame]) -> list[tuple]:
    """The frames as `process_frames` takes them: each rgb24 plane with its size and row stride,
    borrowed, not copied."""
    out = []
    for frame in batch:
        plane = frame.rgb.planes[0]
        out.append((plane, frame.rgb.width, frame.rgb.height, plane.line_size))
    return out


def analyse(engine, task: str, path: str, model: str, sampling: Sampling, options: dict, draw=None) -> dict:
    """One video through the engine: its sampled frames' results as a video result (plain data, see
    `video_result`). `options` are `process_frames`' keyword arguments; `draw(frame, result)`, when
    given, is called for every frame analysed with its engine result. Raises VideoError for a video
    that cannot be read whole, with the frames analysed before the damage as its `partial`."""
    from .results import as_dict

    decoder = _Decoder(path, sampling)
    analysed: list[tuple[int, float, dict]] = []
    try:
        try:
            for batch in decoder.batches():
                results = engine.process_frames(task, as_frames(batch), model, **options)
                for frame, result in zip(batch, results):
                    if draw is not None:
                        draw(frame, result)
                    analysed.append((frame.number, frame.time_s, as_dict(result)))
        except VideoError as error:
            info = decoder.info[0] if decoder.info else None
            partial = video_result(task, info, analysed) if analysed and info is not None else None
            raise VideoError(error.failure, partial) from None
    finally:
        decoder.close()
    return video_result(task, decoder.info[0], analysed)


def video_result(task: str, info: VideoInfo, analysed: list[tuple[int, float, dict]]) -> dict:
    """A video's result as plain data: its frame rate, size and capture time, and each frame analysed
    with its number, its time and its result; with a classifier, the video's label (`video_label`)."""
    frames_out = [{"frame_number": n, "time_s": t, "result": r} for n, t, r in analysed]
    result = {
        "type": "video",
        "task": task,
        "frame_rate": info.frame_rate,
        "image_size": [info.width, info.height],
        "datetime": info.captured,
        "frames": frames_out,
    }
    if task == "pipeline":
        result["video_classification"] = video_label(frames_out)
    return result


def video_label(frames_analysed: list[dict]) -> Optional[dict]:
    """The video's label: the class of the most confident classification of any detection's crop in
    any frame analysed (ties: the earliest frame), with that confidence and frame; None when no crop
    was classified."""
    best = None
    for frame in frames_analysed:
        for detection in frame["result"]["detections"]:
            c = detection.get("classification")
            if c is not None and (best is None or c["confidence"] > best["confidence"]):
                best = {**c, "frame_number": frame["frame_number"]}
    return best


def file_time(path: str) -> Optional[str]:
    """A file's modification time as a naive local ISO time, or None."""
    try:
        return datetime.datetime.fromtimestamp(os.stat(path).st_mtime).replace(microsecond=0).isoformat()
    except (OSError, ValueError, OverflowError):
        return None


def jpeg_of(frame) -> bytes:
    """A frame as a JPEG picture (FFmpeg's encoder at a high quality), for its drawing."""
    import av

    encoder = av.CodecContext.create("mjpeg", "w")
    encoder.width, encoder.height = frame.width, frame.height
    encoder.pix_fmt = "yuvj444p"
    encoder.time_base = Fraction(1, 25)
    encoder.options = {"qmin": "1", "qmax": "3"}
    packets = list(encoder.encode(frame.reformat(format="yuvj444p"))) + list(encoder.encode(None))
    return b"".join(bytes(p) for p in packets)


def frame_drawing_name(drawing: str, number: int) -> str:
    """Where the drawing of a video's frame goes: beside the video's own drawing name, the frame's
    number in it ("clip_viz.png" -> "clip_frame000030_viz.jpg")."""
    stem = drawing.rpartition("_viz.")[0] or drawing
    return f"{stem}_frame{number:06d}_viz.jpg"
