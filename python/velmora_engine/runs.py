"""The run model: what is done to every file of a run, and per-file outcomes from one process.

A run's files are items (id, absolute path, name in the documents, name of its drawing); the id is
the file's position in the run and is how outcomes find their way back into the run store. Each outcome says
whether a failure is the file's own (final: it goes into the document) or the run's (the process or
the machine failed, not the file: the file is tried again).
"""

import concurrent.futures
import dataclasses
import os
from pathlib import Path
from typing import Any, Iterable, Iterator, Optional

from ._velmora_engine_core import PyEngine, VelmoraEngineError, capture_metadata
from .results import as_dict

Item = tuple[int, str, str, str]  # id, absolute path, name in the documents, name of its drawing


class Fate:
    """What a failure means for the file."""

    FINAL = 0  # the file's own: cannot be decoded, not found, a model output that fails a check
    MISSING = 1  # this process cannot see the file; whoever runs the run decides whether that is final
    RETRY = 2  # the run's: out of memory, a lost worker or scheduler; the file is tried again


# (id, result as plain data or None, failure or None, drawing failure or None, fate of the failure)
Outcome = tuple[int, Optional[dict], Optional[str], Optional[str], int]

# The engine's batch tasks ("detect", "classify", "pipeline", "audio"): the command-line tool has a
# command for each but the pipeline, which is detect with --classifier.
TASKS = PyEngine.batch_tasks()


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
        result = engine._process_file(
            job.task, path, job.model, classifier=job.classifier, threshold=job.threshold, top_k=job.top_k
        )
    except VelmoraEngineError as error:
        return item_id, None, str(error), None, Fate.FINAL if os.path.exists(path) else Fate.MISSING
    except UnicodeError as error:
        return item_id, None, f"path cannot be used: {error}", None, Fate.FINAL
    except MemoryError:
        return item_id, None, "out of memory", None, Fate.RETRY
    drawing_failure = None
    if job.output_dir is not None:
        drawing_failure = draw(engine, job.task, result, path, Path(job.output_dir) / drawing, job.visualize_threshold)
    plain = as_dict(result)
    if job.task != "audio":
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

    probe = os.path.join(
        tempfile.gettempdir(), f"velmora-probe-{uuid.uuid4().hex}.{'wav' if job.task == 'audio' else 'jpg'}"
    )
    try:
        engine._process_file(
            job.task, probe, job.model, classifier=job.classifier, threshold=job.threshold, top_k=job.top_k
        )
    except VelmoraEngineError as error:
        text = str(error)
        if probe not in text and not text.startswith("Failed to decode audio: "):
            return text
    return None


def local_outcomes(job: Job, items: Iterable[Item], threads: int, engine) -> Iterator[Outcome]:
    """Outcomes of `items` in order, each as soon as it and every earlier one are done, running
    `threads` files at a time over the one engine. Closing the iterator early drops the files not
    yet started and waits only for those in flight."""
    if threads <= 1:
        for item in items:
            yield process(engine, job, item)
        return
    pool = concurrent.futures.ThreadPoolExecutor(threads)
    try:
        pending: list = []
        for item in items:
            pending.append(pool.submit(process, engine, job, item))
            if len(pending) >= threads * 4:  # bounded look-ahead
                yield pending.pop(0).result()
        for future in pending:
            yield future.result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def draw(engine, task: str, result: Any, path: str, target: Path, threshold: float = 0.0) -> Optional[str]:
    """Writes the drawn picture of one result to `target` (the audio layers to `target` + "_{layer}.png").
    Returns the path with the reason of a failure."""
    import velmora_engine

    from .documents import write_atomically

    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        if task == "audio":
            layers = velmora_engine.visualize_audio(engine, [(path, result)])[0]
            names = ["01_spec", "02_segments", "03_heatmap", "04_full"]
            for name, data in zip(names, layers):
                write_atomically(target.with_name(f"{target.name}_{name}.png"), data)
        else:
            if task in ("detect", "pipeline"):
                result = velmora_engine._velmora_engine_core._keep_confident(result, threshold)
            [data] = velmora_engine.visualize([(path, result)], show_labels=True)
            write_atomically(target, data)
    except (velmora_engine.VelmoraEngineError, OSError) as error:
        return f"{path}: {error}"
    return None
