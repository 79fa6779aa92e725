"""velmora-engine-cli: a whole season of pictures or recordings in one command, resumable.

The files of a run and every finished file's record live in a run store beside the output (see
`store.py`); a re-run of the same command resumes from it, and the final document is written whole
from it before the store is removed. The document then carries the finished run's mark (see
`finished.py`), by which the same command run again finds it up to date.
"""

import argparse
import contextlib
import enum
import functools
import json
import logging
import math
import os
import signal
import sys
import traceback
from pathlib import Path
from typing import Callable, NamedTuple, Optional

from . import documents, finished, inputs
from .categories import not_animals
from .documents import repeats
from .lock import Busy, NotALockFile, RunLock
from .runs import Fate, Job, model_problem, stored, tried
from .store import RETRY_RUNS, SETTINGS_BEFORE, StoreError
from .tasks import TASKS, Task, commands


class ExitStatus(enum.IntEnum):
    SUCCESS = 0  # the run is complete; files that failed on their own are in the document
    ERROR = 1  # nothing could be processed, files are left pending, or an unexpected error
    USAGE = 2  # bad arguments, refused settings, a store that cannot be used, a busy output
    # A run stopped by a signal exits with 128 + the signal's number (130 for Ctrl-C).


class UsageError(Exception):
    """Bad arguments or a run that cannot start: exit status 2 with the message."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP, raised where the run is, as Ctrl-C raises KeyboardInterrupt."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


PROG = "velmora-engine-cli"


def say(message: str) -> None:
    print(message, file=sys.stderr)


# ---- checks before any work -----------------------------------------------------------------------


def check_arguments(args) -> None:
    for name in ("threshold", "visualize_threshold"):
        value = getattr(args, name, None)
        if value is not None and not (0.0 <= value <= 1.0):  # NaN fails both comparisons
            raise UsageError(f"--{name.replace('_', '-')} must be between 0 and 1, got {value}")
    for name, least in (
        ("threads", 1),
        ("dask_local", 1),
        ("dask_chunk_size", 1),
        ("intra_op_threads", 1),
        ("top_k", 1),
        ("deployment_depth", 1),
        ("event_gap", 0),
    ):
        value = getattr(args, name, None)
        if value is not None and value < least:
            raise UsageError(f"--{name.replace('_', '-')} must be at least {least}")
    if getattr(args, "event_gap", None) is not None and not math.isfinite(args.event_gap):
        raise UsageError(f"--event-gap must be a number of seconds, got {args.event_gap}")
    check_sound_events(args)
    timeout = getattr(args, "dask_worker_timeout", None)
    if timeout is not None and not (0.0 < timeout < math.inf):
        raise UsageError(f"--dask-worker-timeout must be a number of seconds above 0, got {timeout}")
    if args.visualize and not args.output_dir:
        raise UsageError("--visualize needs --output-dir")
    if args.output_dir and not args.visualize:
        raise UsageError("--output-dir is where --visualize draws; add --visualize, or leave it out")
    package = documents.FORMATS[args.format].package
    check_needed_options(args)
    if args.shard and documents.FORMATS[args.format].merge is None:
        advice = (
            f"run with --format {package.source} and convert the merged document"
            if package is not None
            else "run without --shard, or use another format"
        )
        raise UsageError(f"--format {args.format} cannot be joined from shards; {advice}")
    if package is not None:
        try:
            package.check(format_options(args), Path(args.output))
        except documents.FormatError as error:
            raise UsageError(str(error)) from None
    if args.shard:
        try:
            inputs.parse_shard(args.shard)
        except inputs.InputError as error:
            raise UsageError(str(error)) from None
    check_output_file(Path(args.output), folder_allowed=package is not None)
    if not os.path.isdir(args.models):
        raise UsageError(f"--models {args.models} is not a folder")
    for given in args.inputs:  # a file the command does not read fails here, not as every file's failure
        problem = inputs.refusal(given, args.command)
        if problem is not None:
            raise UsageError(problem)


def check_sound_events(args) -> None:
    """The sound events' gap, --raven-per-recording beside its format, and a note on a Raven table's name."""
    gap = getattr(args, "sound_event_gap", None)
    if gap is not None and not (math.isfinite(gap) and gap >= 0):
        raise UsageError(f"--event-gap must be a number of seconds of at least 0, got {gap}")
    if gap and getattr(args, "windows", False):
        raise UsageError("--event-gap joins the windows of sound events; --windows writes the windows alone")
    if getattr(args, "raven_per_recording", False) and args.format != "raven":
        raise UsageError(f"--raven-per-recording is for --format raven, not {args.format}")
    if args.format == "raven" and not str(args.output).endswith(documents.SELECTIONS_SUFFIX):
        say(
            f"note: Raven lists selection tables named *{documents.SELECTIONS_SUFFIX}; {args.output} is written "
            "as named"
        )


def format_options(args) -> dict:
    """The values of the options of the package that `args.format` names (see `documents.Option`)."""
    package = documents.FORMATS[args.format].package
    return {} if package is None else {option.dest: getattr(args, option.dest) for option in package.options}


def check_needed_options(args) -> None:
    """Refuses a package whose options lack one it cannot do without."""
    package = documents.FORMATS[args.format].package
    for option in package.options if package is not None else ():
        if option.needed and getattr(args, option.dest) in (None, ""):
            raise UsageError(
                f"--format {args.format} needs {option.flag} {option.keywords['metavar']} ({option.needed})"
            )


# The engine's advice names the library's calls; the tool's messages name its commands instead.
ENGINE_ADVICE = (
    (". Use classify() instead.", ": use the classify command, or give it to detect as --classifier"),
    (". Use detect() instead.", ": use the detect command (it takes a classifier as --classifier)"),
    (". Use detect_audio() for audio models.", ": use the detect or classify command"),
    (". Use detect() or classify() for vision models.", ": use the audio command"),
)


def in_tool_words(message: str) -> str:
    for library, tool in ENGINE_ADVICE:
        if message.endswith(library):
            return message[: -len(library)] + tool
    return message


def model_identity(models: str, model_ids: list[str]) -> dict:
    """What decides a model's results, for each model of a run: its manifest's and its ONNX files'
    SHA-256 and sizes."""
    import tomllib

    import velmora_engine

    identity = {}
    for model_id in model_ids:
        folder = Path(models) / model_id
        manifest_path = folder / "manifest.toml"
        entry = {"manifest_sha256": velmora_engine.hash_file(str(manifest_path))}
        model = tomllib.loads(manifest_path.read_text(encoding="utf-8")).get("model", {})
        for key in ("file", "file_fp16"):
            onnx = folder / model[key] if isinstance(model.get(key), str) else None
            if onnx is not None and onnx.is_file():  # an fp16 file the run does not use may be absent
                entry[key] = {
                    "name": model[key],
                    "size_bytes": onnx.stat().st_size,
                    "sha256": velmora_engine.hash_file(str(onnx)),
                }
        identity[model_id] = entry
    return identity


# ---- a batch run ----------------------------------------------------------------------------------


def sessions_of(args) -> int:
    """The --sessions setting, checked; by default --threads, at most 2."""
    if args.sessions is None:
        return max(1, min(args.threads, 2))
    if not 1 <= args.sessions <= 64:
        raise UsageError(f"--sessions must be between 1 and 64, got {args.sessions}")
    return args.sessions


def intra_op_threads(args) -> Optional[int]:
    """The --intra-op-threads setting; by default one on cluster workers (sized one per core), else
    the engine's own (measured here, two files in flight ran faster with it than with one each)."""
    if args.intra_op_threads is not None:
        return args.intra_op_threads
    if args.dask_scheduler or args.dask_local:
        return 1
    return None


class RunFiles(NamedTuple):
    store: str
    lock: str


def crop_selection(args, classifier: Optional[str]) -> dict:
    """Which detections' crops the classifier is given: those at or above the classification
    threshold, of the categories named, by default of every category but people and vehicles."""
    if not classifier:
        return {}
    threshold = args.classification_threshold
    if not math.isfinite(threshold) or not 0.0 <= threshold <= 1.0:
        raise UsageError(f"--classification-threshold must be between 0 and 1, not {threshold}")
    named = args.classify_categories
    if named is not None:
        only = tuple(dict.fromkeys(n.strip() for n in named.split(",") if n.strip()))
        if not only:
            raise UsageError("--classify-categories names no category")
        return {"classify_only": only, "classification_threshold": threshold}
    return {"classify_except": tuple(not_animals()), "classification_threshold": threshold}


def video_sampling(args) -> dict:
    """The Job's video settings from --every, --every-frame, --max-frames-per-video and
    --keep-partial-videos (for a command that reads videos)."""
    if not hasattr(args, "every"):
        return {}
    if args.every_frame is not None and args.every_frame < 1:
        raise UsageError("--every-frame must be at least 1")
    if not (math.isfinite(args.every) and args.every > 0):
        raise UsageError(f"--every must be a number of seconds above 0, got {args.every}")
    if args.max_frames_per_video is not None and args.max_frames_per_video < 1:
        raise UsageError("--max-frames-per-video must be at least 1")
    return {
        "video_every_s": args.every,
        "video_every_frame": args.every_frame,
        "video_max_frames": args.max_frames_per_video,
        "keep_partial_videos": args.keep_partial_videos,
    }


def run_files(output: Path) -> RunFiles:
    return RunFiles(store=str(output) + ".run", lock=str(output) + ".lock")


def acquire_lock(output: Path) -> RunLock:
    """The output's run lock: one command at a time writes an output."""
    lock = RunLock(run_files(output).lock)
    try:
        lock.acquire()
    except Busy as error:
        raise UsageError(f"{output}: {error}") from None
    except NotALockFile as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"--output {output}: cannot write beside it ({error.strerror})") from None
    return lock


@contextlib.contextmanager
def writing(output: Path):
    """The lock of an output written by a command without a run store (merge, convert), held while
    it writes; the temporary files of an earlier one that was stopped are removed first."""
    lock = acquire_lock(output)
    try:
        documents.remove_stale_temporaries(output)
        yield
    finally:
        lock.release(remove=True)


def prepare(args, task: str):
    """Everything that can be checked before the walk: the arguments, the models (loaded, and of a
    kind that fits the command) and the run's settings. Returns the job, the settings, and the
    engine for a run on this machine (None for a cluster run)."""
    import velmora_engine

    check_arguments(args)
    classifier = getattr(args, "classifier", None)
    if classifier:
        task = TASKS[task].with_classifier
    row = TASKS[task]
    models = os.path.realpath(args.models)
    job = Job(
        task=task,
        model=args.model,
        classifier=classifier,
        threshold=args.threshold if "threshold" in row.options else None,
        models=models,
        intra_op_threads=intra_op_threads(args),
        output_dir=str(Path(args.output_dir).resolve()) if args.visualize else None,
        top_k=getattr(args, "top_k", None),
        visualize_threshold=args.visualize_threshold,
        device=args.device,
        precision=args.precision if args.precision != "f32" else None,
        exif_orientation=getattr(args, "exif_orientation", None) or "ignore",
        # Files at a time run side by side on sessions of their own, by default at most two: each
        # more holds another copy of the model and its working memory (a cluster worker runs one).
        sessions=1 if args.dask_scheduler or args.dask_local else sessions_of(args),
        **crop_selection(args, classifier),
        **video_sampling(args),
    )
    if args.dask_scheduler or args.dask_local:
        try:
            from . import distributed  # noqa: F401
        except ImportError as error:
            raise UsageError(
                f"running on Dask needs the dask extra (pip install 'velmora_engine[dask]'): {error}"
            ) from None
        # A lost scheduler is reported in one line by the run itself, not by the client's tracebacks.
        # Dask's client and its connection's send loop both log the lost connection with a traceback.
        for name in ("distributed.client", "distributed.batched"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        engine = job.engine()
    except (ValueError, velmora_engine.VelmoraEngineError) as error:
        raise UsageError(f"--device {args.device} --precision {args.precision}: {error}") from None
    device = engine.active_device()
    problem = model_problem(engine, job)
    if problem is not None:
        used = f"--model {job.model}" + (f" with --classifier {job.classifier}" if job.classifier else "")
        raise UsageError(f"{used} cannot run {args.command}: {in_tool_words(problem)}")
    if args.dask_scheduler or args.dask_local:
        engine = None  # the workers keep their own; this one only checked the models
    settings = {
        "task": task,
        "model": args.model,
        "classifier": classifier,
        "threshold": args.threshold,
        "format": args.format,
        "shard": args.shard,
        "absolute_paths": args.absolute_paths,
        "precision": "full" if args.full_precision else "review",
        "top_k": job.top_k,
        "deployment_depth": getattr(args, "deployment_depth", None),
        "event_gap_s": getattr(args, "event_gap", None),
        "inputs": [os.path.abspath(i) for i in args.inputs],
        "models": models,
        "model_files": model_identity(models, [m for m in (args.model, classifier) if m]),
    }
    if "exif_orientation" in row.options:
        settings["exif_orientation"] = job.exif_orientation
    if "sound_events" in row.options:
        settings["sound_events"] = sound_events_setting(args)
        if getattr(args, "raven_per_recording", False):
            settings["raven_per_recording"] = True
    if row.videos:
        settings["video"] = {
            "every_s": None if job.video_every_frame else job.video_every_s,
            "every_frame": job.video_every_frame,
            "max_frames": job.video_max_frames,
            "keep_partial": job.keep_partial_videos,
        }
    if classifier:
        settings["classification"] = {
            "categories": None if job.classify_only is None else list(job.classify_only),
            "not_categories": list(job.classify_except),
            "threshold": job.classification_threshold,
        }
    if job.device != "cpu" or job.precision is not None:  # kept out for the CPU, as stores made before had it
        settings["inference"] = {"device": device, "precision": args.precision}
    return job, settings, engine


def open_store(args, job: Job, settings: dict, output: Path, files: "RunFiles", look_ahead=None):
    """The run's store: the earlier run's when this is a resume, else a new one with the walked
    file list, whose files are given to `look_ahead` (a `LookAhead`) while the walk goes on and
    their outcomes stored as they come."""
    from .store import RunStore

    documents.remove_stale_temporaries(output)
    if Path(str(output) + ".journal").exists():
        say(
            f"note: {output}.journal was left by an earlier version of this tool; its results are not used "
            "(remove it once this run has finished)"
        )
    try:
        drawings = job.output_dir is not None
        store = None if args.restart else RunStore.open_existing(files.store, settings, drawings, warn=say)
        if store is not None:
            check_changed(store, args.redo_changed)
            return store
        tally = inputs.Tally()
        digest = finished.InputsDigest()
        try:
            named = digest.over(warn_odd_names(walk_inputs(args, job, output, files, warn=say, tally=tally)))
            return RunStore.create(
                files.store,
                settings,
                look_ahead.feed(named) if look_ahead is not None else named,
                inputs.parse_shard(args.shard) if args.shard else None,
                warn=say,
                look_ahead=look_ahead,
                drawings=drawings,
                run_info=tally.info,
                inputs_digest=digest.hexdigest,
            )
        except (KeyboardInterrupt, Stopped):
            say("interrupted while the folders were walked; run the same command again to start the run")
            raise
    except StoreError as error:
        raise UsageError(str(error)) from None


def walk_inputs(args, job: Job, output: Path, files: "RunFiles", warn, tally: Optional[inputs.Tally] = None):
    """The run's files as the walk finds them: (absolute path, relative path), streamed; `tally`
    counts what it takes and what it leaves out."""
    return inputs.walk(
        args.inputs,
        inputs.extensions_read(job.task),
        skip_folders=[job.output_dir] if job.output_dir else [],
        skip_files=[str(output), files.store, files.lock],
        warn=warn,
        tally=tally,
    )


def finished_run(args, job: Job, settings: dict, output: Path, files: "RunFiles") -> Optional[dict]:
    """The mark of the run that finished `output` when it is this command's over the same input
    files (see `finished`), else None (a new run starts). A finished output of other settings is
    refused, as a store of other settings is."""
    from .store import _differences

    if args.restart or os.path.lexists(files.store):
        return None  # an unfinished run is resumed (or restarted) as ever
    mark = finished.read(output)
    if mark is None:
        return None
    for key, value in SETTINGS_BEFORE.items():  # settings that marks made before them lack
        if key in settings:
            mark["settings"].setdefault(key, value)
    if mark["settings"] != settings:
        raise UsageError(
            f"{output} is the finished document of a run with other settings "
            f"({_differences(mark['settings'], settings)}); pass --restart to replace it with a run of "
            "these settings, or name another --output"
        )
    if mark.get("written_from") != written_from(args):
        return None  # a package of other metadata: the run is done again
    if finished.digest_of(walk_inputs(args, job, output, files, warn=lambda message: None)) != mark.get("inputs"):
        return None  # files added, removed or changed since: the run is done again
    return mark


def written_from(args) -> Optional[dict]:
    """What a package is made from besides the run's results (None for the other formats)."""
    package = documents.FORMATS[args.format].package
    return None if package is None else package.written_from(format_options(args))


def mark_finished(args, output: Path, settings: dict, store, counts: dict) -> None:
    inputs_digest = store.inputs()
    if inputs_digest is None:
        return
    why = finished.mark(output, settings, inputs_digest, counts["total"], counts["failed"], written_from(args))
    if why is not None:
        say(
            f"note: {output} cannot carry the mark of a finished run ({why}); the same command run "
            "again will do the run again"
        )


def check_changed(store, redo: bool) -> None:
    """Refuses a resume whose finished files changed since the engine read them (their results are
    of other contents), or with `redo` has them done again."""
    changed, example = store.changed()
    if not changed:
        return
    files = "file" if changed == 1 else "files"
    if not redo:
        store.close()
        raise UsageError(
            f"{changed} finished {files} of this run changed since they were analysed (size or modification "
            f"time), e.g. {example}; pass --redo-changed to analyse them again, or --restart to start over"
        )
    store.redo_changed()
    say(f"{changed} finished {files} changed since they were analysed (e.g. {example}); analysed again")


def write_output(args, output: Path, records, settings: dict, labels) -> bool:
    """The run's document; for a package, the document it is made from into the package's folder
    (kept there), then the package from it. False, with the message said, when the package cannot
    be made of what the run found (metadata that lacks what the pictures need)."""
    package = documents.FORMATS[args.format].package
    if package is None:
        documents.write_document(output, records, settings, labels)
        return True
    try:
        held = documents.write_package(output, records, settings, labels, format_options(args), say)
    except documents.FormatError as error:
        say(f"{PROG}: {error}")
        return False
    say(f"{package.noun} in {output}: {held}")
    return True


def nothing_to_do(args, skipped: dict) -> str:
    """Why a run whose walk took no file at all does not start."""
    reads = ", ".join(inputs.extensions_read(args.command))
    message = f"nothing to do: no file that {args.command} reads ({reads}) in {', '.join(args.inputs)}"
    summary = inputs.skipped_summary(skipped)
    hint = inputs.video_hint(args.command, skipped)
    return message + (f"; {summary}" if summary else "") + (f"; {hint}" if hint else "")


def warn_odd_names(walk):
    for path, rel in walk:
        written = documents.document_name(rel)
        if written != rel:
            say(f"warning: the name {written} is not valid UTF-8 or holds %XX; documents write it percent-escaped")
        yield path, rel


def run_batch(args, task: str) -> int:
    from .progress import Progress
    from .store import State
    from .store import remove as remove_store

    job, settings, engine = prepare(args, task)
    output = Path(args.output).absolute()
    files = run_files(output)
    lock = acquire_lock(output)
    completed = False  # then nothing of the run is left but its output, and the lock file goes too
    try:
        try:
            mark = finished_run(args, job, settings, output, files)
        except UsageError:
            completed = True  # refused before it began: there is no store to guard
            raise
        if mark is not None:
            completed = True
            say(
                f"{output} is up to date: this command finished it ({mark.get('files')} files, "
                f"{mark.get('failed')} failed); nothing to do (--restart runs it again)"
            )
            return ExitStatus.SUCCESS
        encode = documents.FORMATS[args.format].encode
        encoding = documents.core_encoding(args.format, settings)
        package = documents.FORMATS[args.format].package
        checks_walk = package is not None and package.check_walked is not None
        look_ahead = None
        if engine is not None and job.output_dir is None and not args.shard and not checks_walk:
            # A new run's files go to the engine while the folders are walked (drawings need the
            # store's names, a package that checks the deployments walked does so before any
            # inference, shards' ids are not their positions in the walk).
            from .runs import LookAhead

            look_ahead = LookAhead(job, engine, encoding, lambda result: encode(result, settings))
        try:
            store = open_store(args, job, settings, output, files, look_ahead)
            run_info = store.run_info()  # what the walk found, the same on a resume as when the run started
            skipped = run_info.get("skipped", {})
            walked = run_info.get("walked")
            if walked is None:  # a store made before the walk was counted: an empty one found nothing, but a shard's
                walked = 1 if args.shard else store.counts()["total"]
            if not walked:
                store.close()
                remove_store(files.store)
                completed = True  # nothing to resume: neither store nor lock is left behind
                raise UsageError(nothing_to_do(args, skipped))
            summary = inputs.skipped_summary(skipped)
            if summary and not args.quiet:
                hint = inputs.video_hint(args.command, skipped)
                say(summary + (f" ({hint})" if hint else ""))
            if checks_walk:  # the deployments are known now, before any inference
                refusal = package.check_walked(format_options(args), store.deployments())
                if refusal is not None:
                    store.close()
                    raise UsageError(refusal)
            counts = store.counts()
            total = counts["total"]
            unfinished = counts[State.TODO] + counts[State.PENDING]
            if not args.quiet:
                say(f"{total} files in this run, {unfinished} to do")
            progress = Progress(total, counts[State.DONE], counts["failed"], args.quiet)
            if not unfinished:
                source = iter(())
            elif engine is None:
                from . import distributed

                source = distributed.outcomes(
                    job,
                    store.unfinished(),
                    unfinished,
                    scheduler=args.dask_scheduler,
                    local_workers=args.dask_local,
                    chunk_size=args.dask_chunk_size,
                    warn=say,
                    worker_timeout_s=args.dask_worker_timeout,
                )
            else:
                source = local_passes(job, store, args.threads, engine, encoding)
        except BaseException:
            if look_ahead is not None:  # until `after_look_ahead` below owns it
                look_ahead.close()
            raise
        if look_ahead is not None:
            source = after_look_ahead(look_ahead, store, source)
        try:
            record_outcomes(source, store, progress, lambda result: encode(result, settings))
        except (KeyboardInterrupt, Stopped):
            close = getattr(source, "close", None)
            if close:
                close()
            progress.close()
            store.commit()
            done = store.counts()[State.DONE]
            store.close()
            say(
                f"interrupted: {done} of {total} files are finished in {files.store}; "
                "run the same command again to resume"
            )
            raise
        progress.close()
        store.commit()
        counts = store.counts()
        left = counts[State.TODO] + counts[State.PENDING]
        if left:
            causes = store.retried_causes()
            store.close()
            counted = "".join(f"; {failure}: {number}" for failure, number in causes)
            say(
                f"{left} of {total} files are not finished ({counts[State.PENDING]} pending after failures "
                f"of the run, not of the files{counted}); run the same command again to retry them"
                + (
                    f" (a file that fails the same way in {RETRY_RUNS} runs in a row is recorded as failed)"
                    if causes
                    else ""
                )
            )
            return ExitStatus.ERROR

        def records():
            name = documents.document_name
            deployments: dict[str, str] = {}  # a season has few, each met many times
            for file, failure, text, deployment, event in store.records(
                settings.get("event_gap_s"), args.absolute_paths
            ):
                written = deployments.get(deployment)
                if written is None:
                    written = deployments[deployment] = name(deployment)
                if event is not None and written != deployment:  # "{deployment}#{n}", escaped as it is
                    event = written + event[len(deployment) :]
                yield name(file), failure, text, written, event

        # The document's run information: the settings, what ties the shards of the run together,
        # and the files the walk left out.
        described = {**settings, "run_id": documents.run_identity(settings)}
        # How the engines ran, beside the device and precision: not a setting a resume must match.
        described["inference"] = {**settings.get("inference", documents.CPU_INFERENCE), "sessions": job.sessions}
        if args.shard and inputs.parse_shard(args.shard)[1] == 1:
            described["shard"] = None  # the one part of a run is the whole run
        if "skipped" in run_info:
            described["skipped_files"] = documents.skipped_files(skipped)
        if run_info.get("videos"):  # the formats that give a video's frames columns of their own
            described["videos"] = run_info["videos"]
        try:
            if not write_output(args, output, records, described, store.labels()):
                store.close()
                return ExitStatus.USAGE  # the results stay in the store: fix the metadata, run again
        except OSError as error:
            store.close()
            say(
                f"{PROG}: cannot write {output}: {error}; the results stay in {files.store}, run the same "
                "command again to write it"
            )
            return ExitStatus.ERROR
        mark_finished(args, output, settings, store, counts)
        store.close()
        remove_store(files.store)
        completed = True
    finally:
        lock.release(remove=completed)
    say(f"{total} files, {counts['failed']} failed, written to {output}")
    return ExitStatus.ERROR if total and counts["failed"] == total else ExitStatus.SUCCESS


def local_passes(job, store, threads, engine, encoding=None):
    """Outcomes of every unfinished file on this machine, where a file this process cannot see is
    missing for good. Files that the run failed (out of memory) get one more try at the end, one
    at a time; those that fail again stay pending for the next run."""
    from .runs import local_outcomes

    def one_pass(threads):
        for outcome in local_outcomes(job, store.unfinished(), threads, engine, encoding):
            yield outcome._replace(fate=Fate.FINAL) if outcome.fate == Fate.MISSING else outcome

    yield from one_pass(threads)
    store.commit()
    if store.pending():
        yield from one_pass(1)


def after_look_ahead(look_ahead, store, then):
    """The outcomes of the look-ahead's files that were still in the engine when the walk ended
    (`LookAhead.remaining`), recorded before the outcomes of `then`, which asks the store for the
    files still to do. Waiting for them here, after the store is written, keeps the file list
    whatever happens meanwhile."""
    yield from look_ahead.remaining(store)
    store.commit()
    yield from then


def record_outcomes(source, store, progress, encode) -> None:
    for outcome in source:
        item_id = outcome.item_id
        failure, text, captured, labels, retry = stored(outcome, encode)
        if retry:
            retried = store.leave_pending(item_id, failure, counted=tried(failure))
            if retried is not None and retried.final:
                say(f"{retried.rel}: {failure} in {retried.runs} runs in a row; recorded as its failure")
                progress.step(True)
            elif retried is not None and retried.first:
                say(
                    f"{retried.rel}: {failure}; a failure of the run, not of the file: tried again "
                    f"(run {retried.runs} of {RETRY_RUNS} that failed it so)"
                )
            continue
        store.finish(item_id, text, failure, labels, captured)
        if outcome.drawing_failure is not None:
            say(f"visualization failed for {outcome.drawing_failure}")
        progress.step(failure is not None)


# ---- the other commands ---------------------------------------------------------------------------


def check_output_file(output: Path, folder_allowed: bool = False, folder_of: str = "the package") -> None:
    """An output the command can write: not a folder (unless it writes one, `folder_of` what), in a
    folder that exists."""
    if output.is_dir() and not folder_allowed:
        raise UsageError(f"--output {output} is a folder; name the document to write")
    if output.exists() and not output.is_dir() and folder_allowed:
        raise UsageError(f"--output {output} is a file; name the folder of {folder_of}")
    folder = output.absolute().parent
    if not folder.is_dir():
        raise UsageError(f"--output {output}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise UsageError(f"--output {output}: the folder {folder} is not writable")


def run_merge(args) -> int:
    merge = documents.FORMATS[args.format].merge
    options = {}
    if args.event_gap is not None:
        if args.format != "csv":
            raise UsageError(f"--event-gap is for --format csv; a {args.format} document keeps the gap of its run")
        if not (math.isfinite(args.event_gap) and args.event_gap >= 0):
            raise UsageError(f"--event-gap must be a number of seconds, got {args.event_gap}")
        options["event_gap_s"] = args.event_gap
    check_output_file(Path(args.output))
    output = Path(args.output).absolute()
    try:
        with writing(output):
            missing = merge([Path(p) for p in args.parts], output, args.allow_partial, **options)
    except documents.FormatError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
    if missing:
        say(
            f"--allow-partial: {documents.missing_text(missing)}; {args.output} holds the other shards "
            "and lists the missing ones in its run information (missing_shards)"
        )
    return ExitStatus.SUCCESS


def run_convert(args) -> int:
    check_output_file(Path(args.output), folder_allowed=documents.FORMATS[args.format].package is not None)
    gap, threshold = args.sound_event_gap, args.sound_event_threshold
    if threshold is not None and gap is None:
        raise UsageError("--event-threshold forms the events of --events again; give --events with it")
    if threshold is not None and not 0.0 <= threshold <= 1.0:  # NaN fails both comparisons
        raise UsageError(f"--event-threshold must be between 0 and 1, got {threshold}")
    if gap is not None and not (math.isfinite(gap) and gap >= 0):
        raise UsageError(f"--events: the gap must be a number of seconds of at least 0, got {gap}")
    if args.raven_per_recording and args.format != "raven":
        raise UsageError(f"--raven-per-recording is for --format raven, not {args.format}")
    if args.format == "megadet" and not args.thresholds:
        raise UsageError(
            "convert --format megadet rewrites the batch JSON itself, which only --thresholds changes: "
            "give --thresholds FILE, or another format"
        )
    thresholds = read_thresholds_option(args.thresholds)
    with writing(Path(args.output).absolute()):
        status = write_converted(args, thresholds)
    if thresholds is not None:
        package = documents.FORMATS[args.format].package
        flags = [option.flag for option in package.options] if package is not None else []
        say_applied(
            thresholds, "taken from --observation-threshold" if "--observation-threshold" in flags else "kept whole"
        )
    return status


def read_thresholds_option(given: Optional[str]):
    """The --thresholds file (or the folder evaluate wrote), checked before any work; None without one."""
    if not given:
        return None
    from .thresholds import ThresholdsError, read_thresholds

    try:
        thresholds = read_thresholds(Path(given))
    except ThresholdsError as error:
        raise UsageError(f"--thresholds: {error}") from None
    if thresholds.unreached:
        say(
            f"note: {thresholds.path}: the target was not reached for {', '.join(thresholds.unreached)} "
            "(its thresholds are the closest to it; see the evaluation's page)"
        )
    return thresholds


def say_applied(thresholds, otherwise: str) -> None:
    """What per-category thresholds left out of a document, and what became of the categories they
    do not name (`otherwise`)."""
    left_out = sum(thresholds.left_out.values())
    by_label = ", ".join(f"{label} {n}" for label, n in sorted(thresholds.left_out.items()))
    say(f"--thresholds: {left_out} below their category's threshold left out" + (f" ({by_label})" if by_label else ""))
    untouched = thresholds.without_threshold()
    if untouched:
        say(f"--thresholds: {thresholds.path} has no threshold for {', '.join(untouched)}: {otherwise}")
    unused = thresholds.unused(thresholds.seen)
    if unused:
        say(f"--thresholds: the document has no {', '.join(unused)}, which {thresholds.path} gives thresholds")


def write_converted(args, thresholds=None) -> int:
    package = documents.FORMATS[args.format].package
    try:
        if package is not None:
            check_needed_options(args)
            options = format_options(args)
            if thresholds is not None:
                options["thresholds"] = thresholds
            held = package.write(Path(args.document), Path(args.output).absolute(), options, say)
            say(f"{package.noun} written to {args.output}: {held}")
            return ExitStatus.SUCCESS
        shown = "windows" if args.windows else None if args.sound_event_gap is None else "events"
        sound = documents.SoundShown(
            shown, args.sound_event_gap or 0.0, args.sound_event_threshold, args.raven_per_recording
        )
        count = documents.convert(Path(args.document), args.format, Path(args.output).absolute(), thresholds, sound)
    except documents.FormatError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
    say(f"{count} records written to {args.output}")
    return ExitStatus.SUCCESS


def run_evaluate(args) -> int:
    from .pages import evaluate
    from .reviewed import ReviewError

    measure, value = ("precision", args.target_precision) if args.target_precision is not None else ("recall", 0.95)
    if args.target_recall is not None:
        value = args.target_recall
    if not 0.0 <= value <= 1.0:  # NaN fails both comparisons
        raise UsageError(f"--target-{measure} must be between 0 and 1, got {value}")
    same = {}
    for pair in args.map:
        label, sep, category = pair.partition("=")
        if not sep or not label.strip() or not category.strip():
            raise UsageError(f"--map {pair}: give LABEL=CATEGORY")
        same[label] = category
    output = Path(args.output)
    folder = output.absolute().parent
    if not folder.is_dir():
        raise UsageError(f"--output {output}: the folder {folder} does not exist")
    target = evaluate.Target(measure, value, args.level)
    try:
        with writing(output.absolute()):
            summary = evaluate.evaluate(Path(args.document), Path(args.labels), output.absolute(), target, same, say)
    except (documents.FormatError, ReviewError) as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror or error}") from None
    for name, entry in summary["categories"].items():
        at = entry.get(args.level, {}).get("at_threshold")
        if at is None:
            say(f"{name}: no threshold: {entry['why']}")
            continue
        shown = ", ".join(f"{m} {'-' if at[m] is None else format(at[m], '.3f')}" for m in ("precision", "recall"))
        say(f"{name}: threshold {json.dumps(at['threshold'])} ({shown} at the {args.level} level)")
        if not entry["reached"]:
            say(f"  {name}: {entry['why']}")
    if summary["labels_meeting_no_category"]:
        unmet = ", ".join(f"{n} ({c})" for n, c in summary["labels_meeting_no_category"].items())
        say(f"labels that meet no category of {args.document}: {unmet} (--map LABEL=CATEGORY ties them to one)")
    for text in summary["left_out_of_labels"]:
        say(f"left out of {args.labels}: {text}")
    if summary["pictures"]["failed"]:
        say(f"{len(summary['pictures']['failed'])} labelled picture(s) failed in the document and are not judged")
    say(f"evaluation written to {output / evaluate.PAGE}; thresholds in {output / 'thresholds.json'}")
    return ExitStatus.SUCCESS


def run_report(args) -> int:
    from .pages import report

    output = Path(args.output).absolute()
    if args.samples < 1:
        raise UsageError(f"--samples must be at least 1, got {args.samples}")
    check_output_file(output, folder_allowed=True)
    per_category = read_thresholds_option(args.thresholds)
    try:
        report.check_report_folder(output)
        with writing(output):
            counts = report.write_report(
                Path(args.document),
                output,
                pictures=Path(args.pictures) if args.pictures else None,
                models=Path(args.models) if args.models else None,
                samples=args.samples,
                per_category=per_category,
                warn=say,
            )
    except documents.FormatError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
    without = f", {counts['without_thumbnail']} sample(s) without one" if counts["without_thumbnail"] else ""
    say(
        f"report of {counts['records']} records ({counts['failed']} failed) written to "
        f"{Path(args.output) / 'index.html'}: {counts['thumbnails']} thumbnails{without}"
    )
    return ExitStatus.SUCCESS


# The options that shape the search for repeats, with their defaults (see documents/repeats.py).
REPEATS_RULE = ("iou", "min_pictures", "max_area", "min_events", "min_hours", "threshold")


def run_repeats(args) -> int:
    document, output = Path(args.document), Path(args.output).absolute()
    given = [f"--{name.replace('_', '-')}" for name in (*REPEATS_RULE, "pictures") if getattr(args, name) is not None]
    if args.apply:
        if given:
            raise UsageError(f"{', '.join(given)}: for finding repeats; --apply removes what its review found")
        check_output_file(output)
        if output.exists() and document.exists() and os.path.samefile(output, document):
            raise UsageError(f"--output {args.output} is the document itself, which stays as it is: name a new file")
        try:
            with writing(output):
                counts = repeats.apply(Path(args.apply), document, output)
        except documents.FormatError as error:
            raise UsageError(str(error)) from None
        except OSError as error:
            raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
        say(
            f"{counts['removed']} detection(s) of {counts['suspects_removed']} repeated location(s) removed "
            f"({counts['kept']} marked as real animals kept); {args.output} lists them in its run "
            "information (repeats_removed)"
        )
        return ExitStatus.SUCCESS
    rule = repeats.Rule(**{name: getattr(args, name) for name in REPEATS_RULE if getattr(args, name) is not None})
    faults = rule.faults()
    if faults:
        raise UsageError("; ".join(faults))
    if args.pictures is not None and not os.path.isdir(args.pictures):
        raise UsageError(f"--pictures {args.pictures} is not a folder")
    check_output_file(output, folder_allowed=True, folder_of="the review")
    from .pages import repeats as page

    final = Path(os.path.realpath(output))  # a link to the review's folder stays a link
    try:
        page.check_output(final)
        with writing(output):
            review = repeats.find(document, rule)
            root = args.pictures or review["document"]["inputs_folder"]
            root = os.fsdecode(documents.original_name(root)) if root else str(document.absolute().parent)
            problems = page.write_review(final, review, root, max(1, min(8, len(os.sched_getaffinity(0)))), say)
    except documents.FormatError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
    for problem in problems[:10]:
        say(f"warning: not drawn: {problem}")
    if len(problems) > 10:
        say(f"warning: {len(problems) - 10} more pictures not drawn")
    found = review["counts"]["suspects"]
    say(
        f"{found} suspect location(s) of repeated detections in {args.document}: open "
        f"{args.output}/index.html"
        + (
            f", mark the real animals and save the choices into {args.output}; then: {PROG} repeats --apply "
            f"{args.output} {args.document} --output CLEANED.json"
            if found
            else ""
        )
    )
    return ExitStatus.SUCCESS


class CatalogWarnings(logging.Handler):
    """The catalog's reasons for the entries of a model directory it leaves out, as it scans."""

    LOGGER = "engine_dispatch.core.catalog"

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())

    def __enter__(self) -> "CatalogWarnings":
        logger = logging.getLogger(self.LOGGER)
        self._level = logger.level
        logger.setLevel(logging.WARNING)  # the catalog asks the logger before it says anything
        logger.addHandler(self)
        return self

    def __exit__(self, *exc) -> None:
        logger = logging.getLogger(self.LOGGER)
        logger.removeHandler(self)
        logger.setLevel(self._level)

    UNLOADABLE = "skipping unloadable manifest "

    def left_out(self) -> list[str]:
        """Each entry left out, as "{path}: {reason}"."""
        return [m.removeprefix(self.UNLOADABLE) for m in self.messages]

    def unloadable(self) -> list[str]:
        """The folders of the manifests that do not load."""
        folders = []
        for message in self.messages:
            if message.startswith(self.UNLOADABLE):
                folders.append(os.path.dirname(message[len(self.UNLOADABLE) :].partition(": ")[0]))
        return folders


def catalog(models: str):
    """The models of a model directory, with the catalog's reasons for what it leaves out."""
    import velmora_engine

    if not os.path.isdir(models):
        raise UsageError(f"--models {models} is not a folder")
    with CatalogWarnings() as warnings:
        listed = velmora_engine.PyEngine("cpu", models).list_models()
    return listed, warnings


def run_models(args) -> int:
    listed, warnings = catalog(args.models)
    rows = [(m.id, m.model_type, "yes" if m.default else "", m.version or "", m.description or "") for m in listed]
    header = ("id", "type", "default", "version", "description")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(5)]
    for row in [header, *rows]:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())
    left_out = warnings.left_out()
    if left_out:
        print(f"\n{len(left_out)} {'entry' if len(left_out) == 1 else 'entries'} of {args.models} left out:")
        for entry in left_out:
            print(f"  {entry}")
        return ExitStatus.ERROR
    return ExitStatus.SUCCESS


def run_verify(args) -> int:
    import velmora_engine

    ids = args.ids
    if not os.path.isdir(args.models):
        raise UsageError(f"--models {args.models} is not a folder")
    if not ids:  # every model of the directory, those whose manifest does not load too
        listed, warnings = catalog(args.models)
        ids = [m.id for m in listed] + [os.path.basename(folder) for folder in warnings.unloadable()]
    bad = 0
    for model_id in ids:
        try:
            status = velmora_engine.verify_model(args.models, model_id)
        except velmora_engine.VelmoraEngineError as error:
            status = {"status": "error", "error": str(error)}
        bad += status["status"] not in ("ok", "no_checksum")
        print(model_id, json.dumps(status))
    return ExitStatus.ERROR if bad else ExitStatus.SUCCESS


def run_hash(args) -> int:
    import velmora_engine

    for path in args.files:
        print(f"{velmora_engine.hash_file(path)}  {path}")
    return ExitStatus.SUCCESS


def run_quantize(args) -> int:
    from . import quantize

    listed, warnings = catalog(args.models)
    manifest = Path(args.models) / args.model / "manifest.toml"
    info = next((m for m in listed if m.id == args.model), None)
    if info is None or not manifest.is_file():
        reason = next((e for e in warnings.left_out() if e.startswith(f"{manifest}: ")), None)
        raise UsageError(
            f"model {args.model} does not load: {reason}" if reason else f"no model {args.model} in {args.models}"
        )
    try:
        result = quantize.make(
            args.models,
            args.model,
            info.model_type,
            args.calibration,
            output_id=args.output_id,
            threshold=args.threshold,
            force=args.force,
            say=say,
        )
    except quantize.Refused as error:
        raise UsageError(str(error)) from None
    folder = Path(args.models) / result["quantized"]
    if result["kind"] == "detector":
        measure = result["recall"]
        what = (
            f"recall {measure:.3f} of {result['detections']['original']} detections of {args.model} at "
            f"{result['threshold']} (same class, IoU >= {result['match_iou']})"
            if measure is not None
            else f"{args.model} finds nothing at {result['threshold']} in the held-out pictures, so nothing to compare"
        )
    else:
        measure = result["top1_agreement"]
        what = f"top-1 agreement {measure:.3f}" if measure is not None else "no held-out picture could be read"
    differences = result["confidence_difference"]
    within = (
        f"; confidences within {differences['max']:.3f} (mean {differences['mean']:.3f})"
        if differences["max"] is not None
        else ""
    )
    print(f"{result['quantized']}: {what} on {result['held_out_pictures']} held-out pictures{within}")
    if not result["passed"]:
        say(
            f"{PROG}: {result['quantized']} falls short of the agreement required ({result['required']}); "
            f"it is kept in {folder} for inspection ({quantize.AGREEMENT_FILE})"
        )
        return ExitStatus.ERROR
    print(f"written {folder} (the agreement in {quantize.AGREEMENT_FILE})")
    return ExitStatus.SUCCESS


# ---- parsing --------------------------------------------------------------------------------------


def batch_arguments(row: Task) -> Callable[[argparse.ArgumentParser], None]:
    """The arguments of the command of a task, as its row says."""

    def add(p: argparse.ArgumentParser) -> None:
        p.add_argument("inputs", nargs="+", metavar="INPUT", help="files or folders (walked recursively)")
        p.add_argument("--models", required=True, help="the model directory")
        p.add_argument("--model", required=True, help="the model id")
        if "classifier" in row.options:
            p.add_argument(
                "--classifier",
                help="classify the crops of animal detections with this model (see --classify-categories)",
            )
            p.add_argument(
                "--classification-threshold",
                type=float,
                default=0.1,
                metavar="P",
                help="classify only the crops of detections at or above this confidence (default 0.1)",
            )
            p.add_argument(
                "--classify-categories",
                metavar="LABELS",
                help="comma-separated detector labels whose crops are classified (default: every label "
                "but people and vehicles: " + ", ".join(not_animals()) + ")",
            )
        p.add_argument("--output", required=True, help="the output document")
        offered = documents.formats_for(row.name, packages=True)
        p.add_argument(
            "--format",
            choices=offered,
            default=row.default_format,
            help="; ".join(f"{f}: {documents.FORMATS[f].help}" for f in offered) + f" (default {row.default_format})",
        )
        default = {} if row.threshold_default is None else {"default": row.threshold_default}
        p.add_argument("--threshold", type=float, help=row.threshold_help, **default)
        if "top_k" in row.options:
            p.add_argument("--top-k", type=int, default=5, help="classes kept per picture (default 5)")
        if "deployments" in row.options:
            p.add_argument(
                "--deployment-depth",
                type=int,
                metavar="N",
                help="a deployment is each folder's first N levels below the inputs' common folder "
                "(default: each folder that holds pictures)",
            )
        package_options(p, offered)
        if row.videos:
            p.add_argument(
                "--every",
                type=float,
                default=1.0,
                metavar="SECONDS",
                help="videos: analyse a frame every SECONDS of the video's time, the first frame always (default 1.0)",
            )
            p.add_argument(
                "--every-frame",
                type=int,
                metavar="K",
                help="videos: analyse every K-th frame instead (frames 0, K, 2K, ...)",
            )
            p.add_argument(
                "--max-frames-per-video",
                type=int,
                metavar="N",
                help="videos: analyse at most N frames of each video (default: no limit)",
            )
            p.add_argument(
                "--keep-partial-videos",
                action="store_true",
                help="videos: a damaged or truncated video keeps the results of the frames decoded before the "
                "damage, its record saying where it stops (default: the video is a failure)",
            )
        if "exif_orientation" in row.options:
            p.add_argument(
                "--exif-orientation",
                choices=("apply", "ignore"),
                default="apply",
                help="apply (default): analyse and draw each picture as its EXIF Orientation displays it, "
                "with boxes, crops and picture sizes in that frame; ignore: as its pixels are stored",
            )
        if "sound_events" in row.options:
            sound_event_arguments(p, "raven" in offered)
        if "deployments" in row.options:
            p.add_argument(
                "--event-gap",
                type=float,
                default=60.0,
                metavar="SECONDS",
                help="pictures of one deployment at most this far apart in capture time form one event (default 60)",
            )
        p.add_argument(
            "--full-precision",
            action="store_true",
            help="every number as the engine gave it (default: confidences to 3 decimals, "
            "coordinates to 4, as review tools read them)",
        )
        p.add_argument(
            "--device",
            default="cpu",
            metavar="DEVICE",
            help="where models run: cpu (default), or openvino, openvino:GPU, openvino:NPU "
            "(needs velmora_engine[openvino])",
        )
        p.add_argument(
            "--precision",
            choices=("f32", "bf16"),
            default="f32",
            help="the models' arithmetic: f32 (default), or bf16 on --device openvino where the "
            "CPU has native bf16 (AVX512_BF16 or AMX): faster, confidences within about 0.02",
        )
        threads = max(1, min(4, len(os.sched_getaffinity(0))))
        p.add_argument(
            "--threads",
            type=int,
            default=threads,
            help=f"files processed at a time over one engine (default {threads}: the usable CPUs, at most 4)",
        )
        p.add_argument(
            "--sessions",
            type=int,
            metavar="N",
            help="runs of each model at a time, side by side, each on its share of the CPUs (default: "
            "--threads, at most 2; on the CPU provider each session holds its own copy of the model)",
        )
        p.add_argument(
            "--intra-op-threads",
            type=int,
            help="threads inside one model run (default: the usable CPUs shared among --threads, at least 1 "
            "and at most 8; 1 on Dask workers)",
        )
        cluster = p.add_mutually_exclusive_group()
        cluster.add_argument(
            "--dask-scheduler",
            metavar="ADDRESS",
            help="run on the Dask cluster of this scheduler (needs velmora_engine[dask])",
        )
        cluster.add_argument(
            "--dask-local", type=int, metavar="N", help="run on a local Dask cluster of N worker processes"
        )
        p.add_argument(
            "--dask-chunk-size",
            type=int,
            default=256,
            metavar="FILES",
            help="files per task on Dask (default 256; thousands when a file takes milliseconds)",
        )
        p.add_argument(
            "--dask-worker-timeout",
            type=float,
            default=60.0,
            metavar="SECONDS",
            help="a run on Dask stops when the scheduler has had no worker this long (default 60)",
        )
        p.add_argument("--shard", help="K/N: process the K-th of N deterministic parts of the inputs")
        p.add_argument("--absolute-paths", action="store_true", help="write absolute paths, not relative ones")
        p.add_argument("--restart", action="store_true", help="discard the stored state of an earlier run")
        p.add_argument(
            "--redo-changed",
            action="store_true",
            help="on a resume, analyse again the finished files whose size or modification time changed "
            "since (without it, such a resume is refused)",
        )
        p.add_argument("--quiet", action="store_true", help="no progress output")
        p.add_argument(
            "--visualize",
            action="store_true",
            help="also draw every result (pictures with boxes, audio layers) into --output-dir",
        )
        p.add_argument("--output-dir", help="where --visualize writes, keeping the input folders")
        p.add_argument(
            "--visualize-threshold",
            type=float,
            default=0.2,
            metavar="CONFIDENCE",
            help="drawings show detections at or above this confidence (default 0.2; the document "
            "keeps every one down to --threshold)",
        )

    return add


def package_options(p: argparse.ArgumentParser, offered: list[str]) -> None:
    """The options of the packages among the formats `offered`."""
    for name in offered:
        package = documents.FORMATS[name].package
        for option in package.options if package is not None else ():
            p.add_argument(option.flag, help=f"with --format {name}: {option.help}", **option.keywords)


def merge_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("parts", nargs="+", metavar="PART", help="the documents of the shards")
    p.add_argument("--output", required=True, help="the joined document")
    p.add_argument(
        "--allow-partial",
        action="store_true",
        help="merge the shards given even when some of the run's are missing (the document lists them)",
    )
    p.add_argument(
        "--format",
        choices=[n for n, f in documents.FORMATS.items() if f.merge],
        default="megadet",
        help="the shards' format (default megadet)",
    )
    p.add_argument(
        "--event-gap",
        type=float,
        metavar="SECONDS",
        help="with --format csv: the --event-gap of the run, by which events are formed again over the "
        "whole (default 60; a JSON document keeps its own)",
    )


def convert_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("document", help="a finished batch JSON or sound JSON of this tool")
    offered = [n for n in documents.FORMATS if n != "megadet"]
    packages = [n for n in offered if documents.FORMATS[n].package is not None]
    p.add_argument(
        "--format",
        required=True,
        choices=offered + ["megadet"],
        help="the format to write"
        + "".join(f"; {n} writes {documents.FORMATS[n].package.title} into the folder --output" for n in packages)
        + "; megadet writes the batch JSON again, with --thresholds",
    )
    p.add_argument(
        "--output",
        required=True,
        help="the document to write" + (f" (the package's folder for {', '.join(packages)})" if packages else ""),
    )
    package_options(p, offered)
    p.add_argument(
        "--thresholds",
        metavar="FILE",
        help="per-category thresholds (the thresholds.json of evaluate, or its folder): a picture's "
        "detections, or classes, below their category's threshold are left out; a category the file "
        "does not name is kept whole",
    )
    # A sound JSON's events or windows; without --events or --windows the document's own are written.
    shown = p.add_mutually_exclusive_group()
    # The gap is --events' own value: --event-gap is detect's, for the pictures' events.
    shown.add_argument(
        "--events",
        dest="sound_event_gap",
        type=float,
        nargs="?",
        const=0.0,
        metavar="GAP",
        help="a sound JSON: write sound events, formed again from its windows: windows of one class at "
        "most GAP seconds apart join one event (default GAP 0: windows that touch or overlap; without "
        "--events or --windows, what the document holds, events when it has them)",
    )
    shown.add_argument(
        "--windows",
        action="store_true",
        help="a sound JSON: write its analysis windows, a line per class of every window, not its events",
    )
    p.add_argument(
        "--event-threshold",
        dest="sound_event_threshold",
        type=float,
        metavar="CONFIDENCE",
        help="with --events: the lowest confidence of a window's class that joins an event (default: the "
        "document's; a document of windows records none, and each window then counts for its best class)",
    )
    p.add_argument(
        "--raven-per-recording",
        action="store_true",
        help="with --format raven: also one selection table per recording (NAME.selections.txt) in a "
        "folder named after the output",
    )


def evaluate_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("document", help="a finished batch JSON of detect or classify")
    p.add_argument(
        "--labels",
        required=True,
        metavar="LABELS",
        help="a person's labels: a CSV table with the header file,label (a row per label, empty for a "
        "picture with nothing; optional x_min,y_min,x_max,y_max boxes, fractions of the picture), or a "
        "Camtrap DP package (its folder or datapackage.json) whose human observations label its media",
    )
    p.add_argument(
        "--output",
        required=True,
        metavar="FOLDER",
        help="the folder of index.html and thresholds.json (replaced whole)",
    )
    target = p.add_mutually_exclusive_group()
    target.add_argument(
        "--target-recall",
        type=float,
        metavar="R",
        help="per category, the highest threshold whose recall reaches R (default 0.95)",
    )
    target.add_argument(
        "--target-precision",
        type=float,
        metavar="P",
        help="per category, the lowest threshold whose precision reaches P",
    )
    p.add_argument(
        "--level",
        choices=("picture", "box"),
        default="picture",
        help="where the target is measured: picture (default; a picture is found when it has a detection "
        "of the category at or above the threshold) or box (detections matched to labelled boxes at IoU 0.5)",
    )
    p.add_argument(
        "--map",
        action="append",
        default=[],
        metavar="LABEL=CATEGORY",
        help="labels named LABEL meet the document's CATEGORY (labels meet categories of their own name, "
        "in any case; repeatable)",
    )


def sound_event_arguments(p: argparse.ArgumentParser, raven: bool) -> None:
    """Sound events or windows, the events' gap, and Raven's tables per recording."""
    shown = p.add_mutually_exclusive_group()
    shown.add_argument(
        "--events",
        dest="windows",
        action="store_false",
        help="write sound events (the default): windows of one class that touch, overlap or lie at most "
        "--event-gap apart make one event; the sound JSON keeps the windows beside them",
    )
    shown.add_argument(
        "--windows",
        action="store_true",
        help="write the analysis windows instead of events, a line per class of every window",
    )
    p.set_defaults(windows=False)  # --events stores False under the same name
    p.add_argument(
        "--event-gap",
        dest="sound_event_gap",
        type=float,
        default=0.0,
        metavar="SECONDS",
        help="windows of one class at most this far apart join one sound event (default 0: windows that "
        "touch or overlap)",
    )
    if raven:
        p.add_argument(
            "--raven-per-recording",
            action="store_true",
            help="with --format raven: also one selection table per recording (NAME.selections.txt) in a "
            "folder named after the output",
        )


def sound_events_setting(args) -> Optional[dict]:
    """The run's sound events, as its settings record them (None: windows alone)."""
    return None if args.windows else {"gap_s": args.sound_event_gap, "threshold": args.threshold}


def report_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("document", help="a finished batch JSON or sound JSON of this tool")
    p.add_argument("--output", required=True, help="the report's folder: index.html and its thumbnails")
    p.add_argument(
        "--pictures",
        metavar="FOLDER",
        help="the folder the document's file names are relative to (default: the run's inputs folder "
        "that the document records, else the document's folder)",
    )
    p.add_argument(
        "--models",
        metavar="DIR",
        help="for a sound document: the model directory, whose model's audio settings draw the spectrograms",
    )
    p.add_argument(
        "--samples",
        type=int,
        default=4,
        metavar="N",
        help="sample thumbnails per category and confidence band (default 4)",
    )
    p.add_argument(
        "--thresholds",
        metavar="FILE",
        help="per-category thresholds (the thresholds.json of evaluate, or its folder): each category the "
        "file names is counted at its own threshold by default, the others at the document's review threshold",
    )


def repeats_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("document", help="a finished batch JSON of detect (--format megadet)")
    p.add_argument(
        "--output",
        required=True,
        help="the review's folder (index.html, thumbs/, suspects.json); with --apply, the document to write",
    )
    p.add_argument(
        "--apply",
        metavar="REVIEW",
        help="write the document again without the repeats of this review (its folder, holding the choices "
        "saved from its page, or the saved choices file): every suspect not marked as a real animal is removed",
    )
    rule = repeats.Rule()
    p.add_argument(
        "--iou",
        type=float,
        help=f"boxes of one place overlap the place's most confident box at least this much (default {rule.iou})",
    )
    p.add_argument(
        "--min-pictures",
        type=int,
        metavar="N",
        help=f"a place is a suspect when boxed in at least N pictures (default {rule.min_pictures})",
    )
    p.add_argument(
        "--max-area",
        type=float,
        metavar="FRACTION",
        help=f"only boxes at most this fraction of the picture are considered (default {rule.max_area})",
    )
    p.add_argument(
        "--min-events",
        type=int,
        metavar="N",
        help=f"... across at least N events (default {rule.min_events}), or --min-hours apart",
    )
    p.add_argument(
        "--min-hours",
        type=float,
        metavar="HOURS",
        help=f"... or at least this many hours from the first capture time to the last (default {rule.min_hours:g})",
    )
    p.add_argument(
        "--threshold",
        type=float,
        metavar="CONFIDENCE",
        help=f"only detections at or above this confidence are considered (default {rule.threshold})",
    )
    p.add_argument(
        "--pictures",
        metavar="FOLDER",
        help="where the document's pictures are, for the thumbnails (default: the inputs folder it names)",
    )


def models_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--models", required=True, help="the model directory (a folder per model)")


def verify_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--models", required=True, help="the model directory (a folder per model)")
    p.add_argument("ids", nargs="*", metavar="ID", help="the models to check (default: every model of the directory)")


def hash_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("files", nargs="+", metavar="FILE", help="the files to hash")


def quantize_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--models", required=True, help="the model directory (a folder per model)")
    p.add_argument(
        "--model", required=True, metavar="ID", help="the picture model to quantize (detector or classifier)"
    )
    p.add_argument(
        "--calibration",
        required=True,
        metavar="FOLDER",
        help="pictures like those the model will see (.jpg, .jpeg, .png, in sub-folders too); every 4th, in the "
        "order of their paths, is held out of the calibration (at least one) and the copy is checked on those",
    )
    p.add_argument("--output-id", metavar="ID", help="the copy's id and folder name (default: ID-int8)")
    p.add_argument(
        "--threshold",
        type=float,
        default=0.25,
        help="the confidence at which the original's detections must be found again (default 0.25); the check "
        "needs a recall of 0.98 (for a classifier: the same top class on 98 %% of the pictures)",
    )
    p.add_argument("--force", action="store_true", help="replace a folder of the output id that exists")


class Command(NamedTuple):
    name: str
    help: str
    arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    examples: tuple[str, ...]  # command lines after the program's name, shown at the end of --help


COMMANDS = [
    *(
        Command(row.name, row.help, batch_arguments(row), functools.partial(run_batch, task=row.name), row.examples)
        for row in commands()  # the batch commands: a task's own (see `tasks`)
    ),
    Command(
        "merge",
        "join the outputs of shards into one document",
        merge_arguments,
        run_merge,
        ("merge part1.json part2.json part3.json --output season2026.json",),
    ),
    Command(
        "convert",
        "rewrite a finished document in another format, without any model",
        convert_arguments,
        run_convert,
        ("convert season2026.json --format csv --output season2026.csv",),
    ),
    Command(
        "evaluate",
        "precision and recall per category against a person's labels, and the thresholds that reach a target",
        evaluate_arguments,
        run_evaluate,
        ("evaluate season2026.json --labels checked.csv --output season2026-evaluation",),
    ),
    Command(
        "report",
        "write a page of a finished document to look at: counts, confidences, hours, samples, failures",
        report_arguments,
        run_report,
        ("report season2026.json --output season2026-report",),
    ),
    Command(
        "repeats",
        "find repeated detections (a rock boxed night after night) for review, and remove the confirmed ones",
        repeats_arguments,
        run_repeats,
        (
            "repeats season2026.json --output review",
            "repeats --apply review season2026.json --output season2026-cleaned.json",
        ),
    ),
    Command(
        "models",
        "list the models of a model directory",
        models_arguments,
        run_models,
        ("models --models /data/models",),
    ),
    Command(
        "verify",
        "check model files against their manifests",
        verify_arguments,
        run_verify,
        ("verify --models /data/models wildlife",),
    ),
    Command(
        "quantize",
        "write an int8 copy of a picture model, calibrated on your pictures and checked against the original",
        quantize_arguments,
        run_quantize,
        ("quantize --models /data/models --model wildlife --calibration /data/season2026/cam01",),
    ),
    Command("hash", "SHA-256 of files", hash_arguments, run_hash, ("hash /data/models/wildlife/model.onnx",)),
]


def epilog(command: Command) -> str:
    heading = "example:" if len(command.examples) == 1 else "examples:"
    return heading + "".join(f"\n  {PROG} {line}" for line in command.examples)


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n")[0])
    top.add_argument("--traceback", action="store_true", help="show the Python traceback of an unexpected error")
    top.add_argument("--version", action="version", version=f"{PROG} {documents.version()}")
    sub = top.add_subparsers(dest="command", required=True)
    for command in COMMANDS:
        command.arguments(
            sub.add_parser(
                command.name,
                help=command.help,
                description=command.help[0].upper() + command.help[1:] + ".",
                epilog=epilog(command),
                formatter_class=argparse.RawDescriptionHelpFormatter,
            )
        )
    return top


def _raise_stopped(signum, frame):
    raise Stopped(signum)


def main(argv: Optional[list[str]] = None) -> int:
    args = parser().parse_args(argv)
    command = next(c for c in COMMANDS if c.name == args.command)
    handlers = {}
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            handlers[signum] = signal.signal(signum, _raise_stopped)
    except ValueError:
        pass  # not the main thread: the caller owns the signals
    try:
        return int(command.run(args))
    except UsageError as error:
        say(f"{PROG}: {error}")
        return ExitStatus.USAGE
    except StoreError as error:  # the store failed during the run (a full disk): nothing finished is lost
        say(f"{PROG}: {error}")
        return ExitStatus.ERROR
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Stopped as stop:
        return 128 + stop.signum
    except Exception as error:
        if args.traceback:
            traceback.print_exc()
        say(
            f"{PROG}: {args.command} failed: {type(error).__name__}: {error}"
            + ("" if args.traceback else " (--traceback shows where)")
        )
        return ExitStatus.ERROR
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)


if __name__ == "__main__":
    sys.exit(main())
