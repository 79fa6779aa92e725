"""The run model: what is done to every file of a run, and per-file outcomes from one process.

A run's files are items (id, absolute path, name in the documents, name of its drawing); the id is
the file's position in the run and is how outcomes find their way back into the run store. Each outcome says
whether a failure is the file's own (final: it goes into the document) or the run's (the process or
the machine failed, not the file: the file is tried again).
"""

import collections
import dataclasses
import os
import queue
import threading
import time
from pathlib import Path
from typing import Any, Iterable, Iterator, NamedTuple, Optional

from ._velmora_engine_core import VelmoraEngineError, capture_metadata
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


# (id, result as plain data, Encoded or None, failure or None, drawing failure or None, fate of the
# failure)
Outcome = tuple[int, Any, Optional[str], Optional[str], int]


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
        """An engine for this job's models, device and precision."""
        import velmora_engine

        return velmora_engine.PyEngine(
            self.device, self.models, intra_op_threads=self.intra_op_threads, precision=self.precision
        )


def process(engine, job: Job, item: Item) -> Outcome:
    """One file through the engine, with its result as plain data."""
    item_id, path, _, drawing = item
    try:
        result = engine._process_file(job.task, path, job.model, **job.options())
    except VelmoraEngineError as error:
        return item_id, None, str(error), None, Fate.FINAL if os.path.exists(path) else Fate.MISSING
    except UnicodeError as error:
        return item_id, None, f"path cannot be used: {error}", None, Fate.FINAL
    except MemoryError:
        return item_id, None, "out of memory", None, Fate.RETRY
    drawing_failure = None
    if job.output_dir is not None:
        drawing_failure = draw(engine, job, result, path, Path(job.output_dir) / drawing)
    plain = as_dict(result)
    if job.row.capture_times:
        try:
            plain["datetime"] = capture_metadata(path)["datetime"]
        except VelmoraEngineError:  # gone since it was read: the result stands, its time is unknown
            plain["datetime"] = None
    return item_id, plain, None, drawing_failure, Fate.FINAL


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

    def take() -> list:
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
                    yield from _plain(job, take())
        if batch:
            inbox.put((sent, batch))
            sent += 1
        while taken < sent:
            yield from _plain(job, take())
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
            outcomes.append((item_id, None, failure, None, fate))
            continue
        drawing_failure = None
        if drawn:
            drawing_failure = draw(engine, job, result, path, Path(job.output_dir) / drawing)
        done = Encoded(record[0], record[1], captured) if record else _Unconverted(result, captured)
        outcomes.append((item_id, done, None, drawing_failure, Fate.FINAL))
    return outcomes


class _Unconverted(tuple):
    """An engine result with its capture time, converted to plain data by the thread that reads it."""

    def __new__(cls, result, captured):
        return super().__new__(cls, (result, captured))


def _plain(job: Job, outcomes: list[Outcome]) -> Iterator[Outcome]:
    for item_id, result, failure, drawing_failure, fate in outcomes:
        if isinstance(result, _Unconverted):
            engine_result, captured = result
            result = as_dict(engine_result)
            if job.row.capture_times:
                result["datetime"] = captured
        yield item_id, result, failure, drawing_failure, fate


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


class LookAhead:
    """Files processed while the folders are still being walked and the run's store written: the
    walk is the caller's thread's work, the files the engine's, so the two overlap. `feed` passes
    the walk through, handing each file (with its position in the walk, which is its id in the
    store when the walk comes in the run's order) to a thread of the engine's; the store takes
    the outcomes as it goes (`take`) and keeps those whose ids it gives the same files. The
    engine gets ahead of the walk by at most two batches of `BATCH_SECONDS`; when it is slower
    than the walk, the files it has no room for wait for the run."""

    def __init__(self, job: Job, engine, encoding: Optional[tuple]):
        self.job, self.engine, self.encoding = job, engine, encoding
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
            self.outbox.put(([(item[0], item[1]) for item in batch], outcomes))
            self.finished += 1

    def feed(self, walk: Iterable[tuple[str, str]]) -> Iterator[tuple[str, str]]:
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

    def take(self, before: Optional[int] = None) -> list[tuple[list[tuple[int, str]], list[Outcome]]]:
        """(positions and paths, outcomes) of the batches done whose files all come before position
        `before`, in order; with None, of every batch handed over and not yet taken, once all are
        done. Nothing once closed."""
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
        while self.ready and (before is None or self.ready[0][0][-1][0] < before):
            files, outcomes = self.ready.popleft()
            taken.append((files, list(_plain(self.job, outcomes))))
        return taken

    def close(self) -> None:
        """Drops the batches not yet started and waits for the one in the engine."""
        self.stop.set()
        self.inbox.put(None)
        self.thread.join()
