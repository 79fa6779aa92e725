"""The run model: what is done to every file of a run, and per-file outcomes from one process,
among them those of the look-ahead of a new run (`LookAhead`).

A run's files are items (id, absolute path, name in the documents, name of its drawing); the id is
the file's position in the run and is how outcomes find their way back into the run store. Each outcome says
whether a failure is the file's own (final: it goes into the document) or the run's (the process or
the machine failed, not the file: the file is tried again).
"""

import collections
import dataclasses
import functools
import os
import queue
import threading
import time
from pathlib import Path
from typing import Any, Iterable, Iterator, NamedTuple, Optional

from ._velmora_engine_core import VelmoraEngineError, capture_metadata
from .inputs import is_video
from .results import as_dict
from .tasks import TASKS, Task

Item = tuple[int, str, str, str]  # id, absolute path, name in the documents, name of its drawing


class Fate:
    """What a failure means for the file."""

    FINAL = 0  # the file's own: cannot be decoded, not found, a model output that fails a check
    MISSING = 1  # this process cannot see the file; whoever runs the run decides whether that is final
    RETRY = 2  # the run's: out of memory, a lost worker or scheduler; the file is tried again


# How the failure of a file to retry begins when no engine failed the file itself (a cluster that lost
# it, or ran out of workers): such a failure is never counted against the file.
UNFINISHED = "not finished: "


def tried(failure: Optional[str]) -> bool:
    """Whether a failure to retry is one an engine met trying the file (out of memory)."""
    return failure is not None and not failure.startswith(UNFINISHED)


# A file's (size in bytes, modification time in ns) as the engine was about to read it, so that a
# later look can tell whether a result is still of that file; ABSENT when it could not be read then.
Stamp = tuple[int, int]
ABSENT: Stamp = (-1, -1)


def stamp(path) -> Stamp:
    """The file's stamp now (path as text or as the file system's bytes)."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return ABSENT
    return status.st_size, status.st_mtime_ns


class Encoded(NamedTuple):
    """A result that the engine has already encoded as a record of the run's document."""

    text: str
    labels: list  # the categories it uses: (kind, id, label)
    captured: Optional[str]  # the picture's capture time


class Outcome(NamedTuple):
    """What became of one file of a run, made once a file by whoever ran it."""

    item_id: int
    result: Any  # as plain data, or Encoded by the engine; None on a failure
    failure: Optional[str]
    drawing_failure: Optional[str]  # the path with the reason its drawing could not be written
    fate: int  # what the failure means for the file (`Fate`)


class Stored(NamedTuple):
    """An outcome as the store keeps it (see `stored`)."""

    failure: Optional[str]  # of a file to retry, its cause
    text: Optional[str]  # the result, encoded as a record of the run's document
    captured: Optional[str]  # the picture's capture time
    labels: Any  # the categories the result uses: (kind, id, label)
    retry: bool  # whether the file is left pending, to be tried again


def stored(outcome: Outcome, encode) -> Stored:
    """An outcome as the store keeps it, its result encoded by `encode` (result -> (text, labels))
    unless the engine did."""
    result, failure, fate = outcome.result, outcome.failure, outcome.fate
    if fate == Fate.RETRY:
        return Stored(failure, None, None, (), True)
    if isinstance(result, Encoded):
        return Stored(None, result.text, result.captured, result.labels, False)
    if failure is None:
        text, labels = encode(result)
        return Stored(None, text, result.get("datetime"), labels, False)
    return Stored(failure, None, None, (), False)


@dataclasses.dataclass(frozen=True)
class Job:
    """What every file of a run gets done to; plain data, so that it can travel to cluster workers."""

    task: str
    model: str
    classifier: Optional[str]
    threshold: Optional[float]
    models: str
    intra_op_threads: Optional[int]
    output_dir: Optional[str]  # drawings go here when set
    top_k: Optional[int] = None  # classes kept per classification
    visualize_threshold: float = 0.0  # drawings show detections at or above this confidence
    device: str = "cpu"  # where the models run: "cpu", or "openvino[:GPU|:NPU]"
    precision: Optional[str] = None  # the models' arithmetic: None (f32) or "bf16"
    # The pipeline's crops given to the classifier: those of these labels (None: of any label) but
    # those of `classify_except`, at or above `classification_threshold` (any case, see PyEngine).
    classify_only: Optional[tuple[str, ...]] = None
    classify_except: tuple[str, ...] = ()
    classification_threshold: Optional[float] = None
    # "apply": pictures are analysed and drawn as their EXIF Orientation displays them (boxes and
    # sizes in that frame); "ignore": as stored, as the library's calls take them.
    exif_orientation: str = "ignore"
    # Videos: which frames are analysed (seconds between them, or every k-th frame, and at most how
    # many a video), and whether the frames of a damaged video decoded before the damage are kept.
    video_every_s: float = 1.0
    video_every_frame: Optional[int] = None
    video_max_frames: Optional[int] = None
    keep_partial_videos: bool = False
    # Runs of each model at a time: one a file processed at a time over one engine.
    sessions: int = 1

    @property
    def row(self) -> Task:
        """The task's row of the table of tasks."""
        return TASKS[self.task]

    def options(self) -> dict:
        """The keyword arguments of the engine's file calls for this job."""
        options = {"classifier": self.classifier, "threshold": self.threshold, "top_k": self.top_k}
        taken = self.row.options
        if "exif_orientation" in taken:
            options["exif_orientation"] = self.exif_orientation
        if "crops" in taken:
            options.update(
                classify_only=None if self.classify_only is None else list(self.classify_only),
                classify_except=list(self.classify_except),
                classification_threshold=self.classification_threshold,
            )
        return options

    def engine(self):
        """An engine for this job's models, device, precision and sessions."""
        import velmora_engine

        return velmora_engine.PyEngine(
            self.device,
            self.models,
            intra_op_threads=self.intra_op_threads,
            precision=self.precision,
            sessions=self.sessions,
        )


def process(engine, job: Job, item: Item) -> Outcome:
    """One file through the engine, with its result as plain data."""
    item_id, path, _, drawing = item
    if job.row.videos and is_video(path):
        return process_video(engine, job, item)
    try:
        result = engine._process_file(job.task, path, job.model, **job.options())
    except VelmoraEngineError as error:
        return Outcome(item_id, None, str(error), None, Fate.FINAL if os.path.exists(path) else Fate.MISSING)
    except UnicodeError as error:
        return Outcome(item_id, None, f"path cannot be used: {error}", None, Fate.FINAL)
    except MemoryError:
        return Outcome(item_id, None, "out of memory", None, Fate.RETRY)
    drawing_failure = None
    if job.output_dir is not None:
        drawing_failure = draw(engine, job, result, path, Path(job.output_dir) / drawing)
    plain = as_dict(result)
    if job.row.capture_times:
        try:
            plain["datetime"] = capture_metadata(path)["datetime"]
        except VelmoraEngineError:  # gone since it was read: the result stands, its time is unknown
            plain["datetime"] = None
    return Outcome(item_id, plain, None, drawing_failure, Fate.FINAL)


def process_video(engine, job: Job, item: Item) -> Outcome:
    """One video through the engine, a file of the run like a picture: its sampled frames' results
    as one result (see `video`). A video that cannot be read whole is its own failure, or with
    `keep_partial_videos` the result of the frames decoded before the damage, which says why it
    stops there."""
    from . import video

    item_id, path, _, drawing = item
    options = {k: v for k, v in job.options().items() if k != "exif_orientation"}
    sampling = video.Sampling(job.video_every_s, job.video_every_frame, job.video_max_frames)
    drawing_failures: list[str] = []
    draw = None
    if job.output_dir is not None:
        draw = functools.partial(_draw_frame, job, path, Path(job.output_dir) / drawing, drawing_failures)
    try:
        result = video.analyse(engine, job.task, path, job.model, sampling, options, draw)
    except video.VideoError as error:
        if error.partial is None or not job.keep_partial_videos:
            return Outcome(item_id, None, error.failure, None, Fate.FINAL if os.path.exists(path) else Fate.MISSING)
        result = {**error.partial, "video_failure": error.failure}
    except VelmoraEngineError as error:
        return Outcome(item_id, None, str(error), None, Fate.FINAL if os.path.exists(path) else Fate.MISSING)
    except MemoryError:
        return Outcome(item_id, None, "out of memory", None, Fate.RETRY)
    return Outcome(item_id, result, None, drawing_failures[0] if drawing_failures else None, Fate.FINAL)


def _draw_frame(job: Job, path: str, target: Path, failures: list, frame, result) -> None:
    """The drawing of a video's frame that has a detection at or above the job's threshold."""
    import velmora_engine

    from . import video
    from .documents import write_atomically

    detections = (getattr(d, "detection", d) for d in result.detections)  # a pipeline's hold their detection
    if not any(d.confidence >= job.visualize_threshold for d in detections):
        return
    frame_target = target.with_name(video.frame_drawing_name(target.name, frame.number))
    scratch = frame_target.with_name(f".{frame_target.name}.frame.jpg")
    try:
        frame_target.parent.mkdir(parents=True, exist_ok=True)
        scratch.write_bytes(video.jpeg_of(frame.rgb))
        try:
            drawn = velmora_engine._velmora_engine_core._render_review(str(scratch), result, job.visualize_threshold)
        finally:
            scratch.unlink(missing_ok=True)
        write_atomically(frame_target, drawn)
    except (velmora_engine.VelmoraEngineError, OSError) as error:
        failures.append(f"{path} (frame {frame.number}): {error}")


def model_problem(engine, job: Job) -> Optional[str]:
    """Why the job's models cannot serve it (a model that does not load, or whose kind does not fit
    the task), or None. Asks the engine for a file that cannot exist: the model checks come first,
    so an error that neither names that file nor is the audio reader's (which does not name it) is
    the models'."""
    import tempfile
    import uuid

    probe = os.path.join(tempfile.gettempdir(), f"velmora-probe-{uuid.uuid4().hex}.{job.row.medium.probe_extension}")
    try:
        engine._process_file(job.task, probe, job.model, **job.options())
    except VelmoraEngineError as error:
        text = str(error)
        if probe not in text and not text.startswith("Failed to decode audio: "):
            return text
    return None


def local_outcomes(
    job: Job, items: Iterable[Item], threads: int, engine, encoding: Optional[tuple] = None
) -> Iterator[Outcome]:
    """Outcomes of `items` in order, each as soon as it and every earlier one are done, running
    `threads` files at a time over the one engine on threads of their own, while the caller's
    thread records the outcomes. Files go to the engine in batches sized to take about
    `BATCH_SECONDS` (one file at a time when a file takes longer), with the interpreter released
    for the whole batch: on small models the engine's threads then never wait for the caller's
    bookkeeping, nor the caller for theirs. Closing the iterator early drops the files not yet
    started and waits only for the batches in flight."""
    threads = max(1, threads)
    inbox: queue.SimpleQueue = queue.SimpleQueue()
    outbox: queue.SimpleQueue = queue.SimpleQueue()
    stop = threading.Event()

    def work() -> None:
        while True:
            task = inbox.get()
            if task is None or stop.is_set():
                return
            number, batch = task
            started = time.perf_counter()
            try:
                outcomes = _run_batch(engine, job, batch, encoding)
            except BaseException as error:  # raised in the caller's thread
                outbox.put((number, None, error, 0.0))
                return
            outbox.put((number, outcomes, None, (time.perf_counter() - started) / len(batch)))

    workers = [threading.Thread(target=work, name=f"velmora-engine-files-{i}", daemon=True) for i in range(threads)]
    for worker in workers:
        worker.start()
    size = 1  # files a batch, until the first batch has said how long a file takes
    sent = taken = 0
    done: dict[int, tuple] = {}  # batches finished ahead of an earlier one

    def next_batch() -> list[Outcome]:
        nonlocal taken, size
        while taken not in done:
            number, outcomes, error, seconds_a_file = outbox.get()
            if error is not None:
                raise error
            done[number] = outcomes
            size = max(1, min(MAX_BATCH, int(BATCH_SECONDS / max(seconds_a_file, 1e-7))))
        taken += 1
        return done.pop(taken - 1)

    try:
        batch: list[Item] = []
        for item in items:
            batch.append(item)
            if len(batch) >= size:
                inbox.put((sent, batch))
                sent, batch = sent + 1, []
                while sent - taken >= 2 * threads:  # bounded look-ahead
                    yield from _plain(job, next_batch())
        if batch:
            inbox.put((sent, batch))
            sent += 1
        while taken < sent:
            yield from _plain(job, next_batch())
    finally:
        stop.set()  # the batches not yet started are dropped; those in the engine finish
        for _ in workers:
            inbox.put(None)
        for worker in workers:
            worker.join()


# Each batch costs a hand-over of the interpreter between the engine's thread and the caller's, which
# can wait for the caller's bookkeeping of the batch before: on a null model (40 us a file) a run in
# batches of 64 files took 1.24 times as long as in batches of 4096. Closing the iterator waits for
# the batch in the engine, so this is also about how long an interrupt can take to be answered.
BATCH_SECONDS = 0.2
MAX_BATCH = 4096


def _run_batch(engine, job: Job, batch: list[Item], encoding: Optional[tuple] = None) -> list[Outcome]:
    """Outcomes of a batch in one engine call, each result still as the engine's object with its
    capture time (see `_plain`); file by file through `process` should the call fail as a whole."""
    if job.row.videos and any(is_video(path) for _, path, _, _ in batch):
        # A video is a file of the run on its own: its frames through the engine from memory.
        pictures = [item for item in batch if not is_video(item[1])]
        done = {o.item_id: o for o in _run_batch(engine, job, pictures, encoding)} if pictures else {}
        return [done[item[0]] if item[0] in done else process_video(engine, job, item) for item in batch]
    drawn = job.output_dir is not None
    encoded = {} if encoding is None else {"encode": encoding, "results": drawn}
    try:
        raw = engine._process_files(
            job.task,
            [path for _, path, _, _ in batch],
            job.model,
            **job.options(),
            capture_times=job.row.capture_times,
            **encoded,
        )
    except (VelmoraEngineError, MemoryError, UnicodeError):
        return [process(engine, job, item) for item in batch]
    outcomes: list[Outcome] = []
    for (item_id, path, _, drawing), (result, captured, failure, retry, *record) in zip(batch, raw):
        if failure is not None:
            fate = Fate.RETRY if retry else Fate.FINAL if os.path.exists(path) else Fate.MISSING
            outcomes.append(Outcome(item_id, None, failure, None, fate))
            continue
        drawing_failure = None
        if drawn:
            drawing_failure = draw(engine, job, result, path, Path(job.output_dir) / drawing)
        done = Encoded(record[0], record[1], captured) if record else _Unconverted(result, captured)
        outcomes.append(Outcome(item_id, done, None, drawing_failure, Fate.FINAL))
    return outcomes


class _Unconverted(tuple):
    """An engine result with its capture time, converted to plain data by the thread that reads it."""

    def __new__(cls, result, captured):
        return super().__new__(cls, (result, captured))


def _plain(job: Job, outcomes: list[Outcome]) -> Iterator[Outcome]:
    """The outcomes with the results left `_Unconverted` by the engine's thread as plain data."""
    for outcome in outcomes:
        item_id, result, failure, drawing_failure, fate = outcome
        if isinstance(result, _Unconverted):
            engine_result, captured = result
            result = as_dict(engine_result)
            if job.row.capture_times:
                result["datetime"] = captured
            outcome = Outcome(item_id, result, failure, drawing_failure, fate)
        yield outcome


def draw(engine, job: Job, result: Any, path: str, target: Path) -> Optional[str]:
    """Writes the drawn picture of one result to `target` (the audio layers to `target` + "_{layer}.png"),
    showing the detections at or above the job's `visualize_threshold` on the picture turned as the
    job analysed it. Returns the path with the reason of a failure."""
    import velmora_engine

    from .documents import write_atomically

    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        if job.row.drawing == "layers":
            # The layers under the names the engine gives them: which there are depends on its flags.
            for name, data in velmora_engine.visualize_audio(engine, [(path, result)], named=True)[0]:
                write_atomically(target.with_name(f"{target.name}_{name}.png"), data)
        else:
            # The review style: detections at or above the threshold, each label on a filled
            # rectangle kept inside the picture (visualize()'s plain labels can run off its edge).
            drawn = velmora_engine._velmora_engine_core._render_review(
                path, result, job.visualize_threshold, exif_orientation=job.exif_orientation
            )
            write_atomically(target, drawn)
    except (velmora_engine.VelmoraEngineError, OSError) as error:
        return f"{path}: {error}"
    return None


# ---- the look-ahead of a new run ------------------------------------------------------------------


class LookAheadBatch(NamedTuple):
    """A batch of files that the look-ahead has done, in the order of the walk."""

    files: list[tuple[int, str]]  # (position in the walk, absolute path)
    outcomes: list[Outcome]  # one a file, in that order; a file's item_id is its position


class LookAheadRecord(NamedTuple):
    """What the look-ahead hands the store while the store is created (`LookAhead.records`): a file
    of the walk that is done, with its outcome as the store keeps it."""

    position: int  # in the walk: the file's id if the store gives it the same
    path: str
    failure: Optional[str]
    text: Optional[str]
    captured: Optional[str]
    labels: Any
    retry: bool
    stamp: Optional[Stamp]  # as the engine was about to read the file


class LookAhead:
    """Files processed while the folders are still being walked and the run's store written: the
    walk is the caller's thread's work, the files the engine's, so the two overlap. `feed` passes
    the walk through, handing each file (with its position in the walk, which is its id in the
    store when the walk comes in the run's order) to a thread of the engine's. While it is
    created, the store takes the files done as it goes (`records`) and keeps those whose ids it
    gives the same files; once it is written, `remaining` gives the outcomes of the rest. The
    engine gets ahead of the walk by at most two batches of `BATCH_SECONDS`; when it is slower
    than the walk, the files it has no room for wait for the run. A file this process cannot see
    is missing for good, as in a run on this machine.

    `encoding` is the engine's encoding of the results (see `documents.core_encoding`), `encode`
    (result -> (text, labels)) the run's for those the engine does not encode."""

    def __init__(self, job: Job, engine, encoding: Optional[tuple], encode):
        self.job, self.engine, self.encoding, self.encode = job, engine, encoding, encode
        self.inbox: queue.SimpleQueue = queue.SimpleQueue()
        self.outbox: queue.SimpleQueue = queue.SimpleQueue()
        self.ready: collections.deque = collections.deque()  # done, not yet taken (caller's thread)
        self.error: Optional[BaseException] = None
        self.stop = threading.Event()
        self.sent = self.finished = 0  # each counter written by one thread only
        self.batch: list[Item] = []
        # The stamps of the files handed to the engine (see `store.stamp`), by position, until the
        # store takes them with the files' outcomes.
        self.stamps: dict[int, Stamp] = {}
        self.seconds_a_file: Optional[float] = None
        self.thread = threading.Thread(target=self._work, name="velmora-engine-look-ahead", daemon=True)
        self.thread.start()

    def _work(self) -> None:
        while True:
            batch = self.inbox.get()
            if batch is None or self.stop.is_set():
                return
            started = time.perf_counter()
            try:
                outcomes = _run_batch(self.engine, self.job, batch, self.encoding)
            except BaseException as error:  # raised in the caller's thread by take()
                self.error = error
                return
            self.seconds_a_file = (time.perf_counter() - started) / len(batch)
            self.outbox.put(LookAheadBatch([(item[0], item[1]) for item in batch], outcomes))
            self.finished += 1

    def feed(self, walk: Iterable[tuple[str, str]]) -> Iterator[tuple[str, str]]:
        """The walk's (absolute path, relative path) pairs as they come, each handed to the engine
        on the way when it has room."""
        size = 1  # files a batch, until a batch has said how long a file takes
        for position, (path, rel) in enumerate(walk):
            if self.error is None and not self.stop.is_set():
                self.batch.append((position, path, rel, ""))
                if len(self.batch) >= size:
                    self._hand_over()
                    if self.seconds_a_file is not None:
                        size = min(MAX_BATCH, max(1, int(BATCH_SECONDS / max(self.seconds_a_file, 1e-7))))
            yield path, rel
        if self.batch:
            self._hand_over()

    def _hand_over(self) -> None:
        if self.sent - self.finished < 2:  # else the engine is behind the walk: these wait for the run
            self.sent += 1
            self.stamps.update((item[0], stamp(item[1])) for item in self.batch)  # before the engine reads
            self.inbox.put(self.batch)
        self.batch = []

    def take(self, before: Optional[int] = None) -> list[LookAheadBatch]:
        """The batches done whose files all come before position `before`, in order, each given
        once; with None, every batch handed over and not yet taken, once all are done (raising
        what failed the engine's thread). Nothing once closed."""
        if self.stop.is_set():
            return []
        if before is None:
            self.inbox.put(None)
            self.thread.join()
            if self.error is not None:
                raise self.error
        while True:
            try:
                self.ready.append(self.outbox.get_nowait())
            except queue.Empty:
                break
        taken = []
        while self.ready and (before is None or self.ready[0].files[-1][0] < before):
            files, outcomes = self.ready.popleft()
            taken.append(LookAheadBatch(files, list(_plain(self.job, outcomes))))
        return taken

    def records(self, before: Optional[int]) -> Iterator[LookAheadRecord]:
        """The files before position `before` done by now (see `take`), as the store keeps them."""
        stamps = self.stamps
        for files, outcomes in self.take(before):
            for (position, path), outcome in zip(files, outcomes):  # a missing file's failure is final
                yield LookAheadRecord(position, path, *stored(outcome, self.encode), stamps.pop(position, None))

    def remaining(self, store) -> Iterator[Outcome]:
        """The outcomes of the files still in the engine when the walk ended, once all are done,
        of those whose ids `store` (the run's `RunStore`, written) gives the same files; any other
        is done again by the run. Each file's stamp goes to the store with its outcome. Closes the
        look-ahead when done with, or closed itself."""
        try:
            for files, outcomes in self.take():
                held = store.holding(files)
                for (item_id, _), outcome in zip(files, outcomes):
                    file_stamp = self.stamps.pop(item_id, None)
                    if item_id in held:
                        if file_stamp is not None:
                            store.stamps[item_id] = file_stamp
                        yield outcome._replace(fate=Fate.FINAL) if outcome.fate == Fate.MISSING else outcome
        finally:
            self.close()

    def close(self) -> None:
        """Drops the batches not yet started and waits for the one in the engine."""
        self.stop.set()
        self.inbox.put(None)
        self.thread.join()
