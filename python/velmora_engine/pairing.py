"""Every file of a batch with its own outcome: the batch calls return the results of the files that
succeeded, which cannot be paired with their paths once a file fails; `outcomes` gives one
`Outcome` a path, in order, as it goes."""

import itertools
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional

# The engine's batch tasks as the batch calls are named: the task's name in the engine's own calls,
# how many model ids it takes (as the batch call names them), and the options the batch call takes.
_TASKS = {
    "detect": ("detect", ("model",), ("threshold", "max_detections")),
    "classify": ("classify", ("model",), ("top_k",)),
    "pipeline": ("pipeline", ("detector", "classifier"), ("threshold", "top_k")),
    "detect_audio": ("audio", ("model",), ("threshold", "stride_s", "segment_duration_s")),
}

# Files given to the engine in one call: long enough to keep the engine busy between calls, short
# enough that the first outcomes come at once and that Ctrl-C is seen within a few files.
_CHUNK = 16


class Outcome(NamedTuple):
    """One file's outcome: its path as given, and either the result (as the batch call would give
    it) or the text of the error that the batch call would have skipped the file for."""

    path: Any
    result: Any
    error: Optional[str]


def outcomes(
    engine, task: str, paths: Iterable, *model_ids: str, progress_callback: Optional[Callable] = None, **options
) -> Iterator[Outcome]:
    """Runs `task` ("detect", "classify", "pipeline" or "detect_audio") over `paths` with the models
    and options of the batch call of that name, and yields exactly one `Outcome` a path, in the
    order of `paths`. Results are not held beyond the few files in flight, so `paths` may be any
    iterable, however long. `progress_callback(index, total, path)` is called after each file as
    the batch calls call it (for an iterable without a length, it is read into a list first, to
    know the total). Models that cannot work together (a pipeline's detector and classifier) raise
    VelmoraEngineError when the first outcome is asked for, as the batch call raises it before any
    file; a model of another kind than the task's fails each file with its reason, as there."""
    if task not in _TASKS:
        raise ValueError(f"task must be one of {', '.join(map(repr, _TASKS))}, got {task!r}")
    engine_task, slots, allowed = _TASKS[task]
    if len(model_ids) != len(slots):
        raise TypeError(f"{task} takes {len(slots)} model id(s) ({', '.join(slots)}), got {len(model_ids)}")
    unknown = sorted(set(options) - set(allowed))
    if unknown:
        raise TypeError(f"{task} takes the options {', '.join(allowed)}; not {', '.join(unknown)}")
    if progress_callback is not None and not hasattr(paths, "__len__"):
        paths = list(paths)
    return _outcomes(engine, engine_task, paths, model_ids, options, progress_callback)


def _outcomes(engine, task, paths, model_ids, options, progress_callback) -> Iterator[Outcome]:
    total = len(paths) if progress_callback is not None else 0
    model, classifier = model_ids[0], model_ids[1] if len(model_ids) > 1 else None
    if task == "pipeline":
        engine.pipeline([], model, classifier)  # the batch call's check of the pair, before any file
    index = 0
    source = iter(paths)
    while chunk := list(itertools.islice(source, _CHUNK)):
        done = engine._process_files(task, chunk, model, classifier=classifier, **options)
        for path, (result, _captured, failure, _retry) in zip(chunk, done):
            if progress_callback is not None:
                progress_callback(index, total, path)
            index += 1
            yield Outcome(path, result if failure is None else None, failure)
