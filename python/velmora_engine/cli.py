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
from .lock import Busy, NotALockFile, RunLock
from .runs import Fate, Job, model_problem, stored, tried
from .store import RETRY_RUNS, StoreError
from .tasks import PICTURES, TASKS, Task, commands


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
    timeout = getattr(args, "dask_worker_timeout", None)
    if timeout is not None and not (0.0 < timeout < math.inf):
        raise UsageError(f"--dask-worker-timeout must be a number of seconds above 0, got {timeout}")
    if args.visualize and not args.output_dir:
        raise UsageError("--visualize needs --output-dir")
    if args.output_dir and not args.visualize:
        raise UsageError("--output-dir is where --visualize draws; add --visualize, or leave it out")
    package = args.format == "camtrap-dp"
    if package and not args.camtrap_metadata:
        raise UsageError(
            "--format camtrap-dp needs --camtrap-metadata FILE (the project, where each deployment "
            "stood; see docs/camtrap-dp.md)"
        )
    if package and args.shard:
        raise UsageError(
            "--format camtrap-dp cannot be joined from shards; run with --format megadet and "
            "convert the merged document"
        )
    if package:
        from . import camtrap

        try:
            missing = camtrap.check_metadata(camtrap.read_metadata(Path(args.camtrap_metadata)), {}, set())
            camtrap.check_package_folder(Path(args.output))
        except documents.FormatError as error:
            raise UsageError(str(error)) from None
        if missing:
            raise UsageError(
                f"the metadata file {args.camtrap_metadata} lacks what the package needs:\n  " + "\n  ".join(missing)
            )
    elif args.shard and documents.FORMATS[args.format].merge is None:
        raise UsageError(
            f"--format {args.format} cannot be joined from shards; run without --shard, or use another format"
        )
    if args.shard:
        try:
            inputs.parse_shard(args.shard)
        except inputs.InputError as error:
            raise UsageError(str(error)) from None
    check_output_file(Path(args.output), folder_allowed=package)
    if not os.path.isdir(args.models):
        raise UsageError(f"--models {args.models} is not a folder")
    for given in args.inputs:  # a file the command does not read fails here, not as every file's failure
        problem = inputs.refusal(given, args.command)
        if problem is not None:
            raise UsageError(problem)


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
        # A session for each file at a time, so that they run side by side (a cluster worker runs one).
        sessions=1 if args.dask_scheduler or args.dask_local else args.threads,
        **crop_selection(args, classifier),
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
    if args.format != "camtrap-dp":
        return None
    import velmora_engine

    try:
        metadata = velmora_engine.hash_file(args.camtrap_metadata)
    except velmora_engine.VelmoraEngineError:
        metadata = None
    return {
        "metadata_sha256": metadata,
        "observation_threshold": args.observation_threshold,
        "use_file_times": args.use_file_times,
    }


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


def stored_format(args) -> str:
    """The format whose encoding the store keeps: a package is written from the batch JSON."""
    return "megadet" if args.format == "camtrap-dp" else args.format


def write_camtrap_package(args, output: Path, records, settings: dict, labels) -> bool:
    """The batch JSON into the package folder (kept there as batch-results.json), then the package
    from it. False, with the message said, when the metadata lacks what the pictures need."""
    from . import camtrap

    try:
        counts = camtrap.write_package(
            None,
            output,
            Path(args.camtrap_metadata),
            args.observation_threshold,
            warn=say,
            file_times=args.use_file_times,
            document=lambda path: documents.write_document(path, records, {**settings, "format": "megadet"}, labels),
        )
    except documents.FormatError as error:
        say(f"{PROG}: {error}")
        return False
    say(f"Camtrap DP package in {output}: {counts['media']} media, {counts['observations']} observations")
    return True


def nothing_to_do(args, skipped: dict) -> str:
    """Why a run whose walk took no file at all does not start."""
    reads = ", ".join(inputs.extensions_read(args.command))
    message = f"nothing to do: no file that {args.command} reads ({reads}) in {', '.join(args.inputs)}"
    summary = inputs.skipped_summary(skipped)
    return message + (f"; {summary}" if summary else "")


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
        encode = documents.FORMATS[stored_format(args)].encode
        encoding = documents.core_encoding(stored_format(args), settings)
        look_ahead = None
        if engine is not None and job.output_dir is None and not args.shard and args.format != "camtrap-dp":
            # A new run's files go to the engine while the folders are walked (drawings need the
            # store's names, a package's metadata is checked before any inference, shards' ids are
            # not their positions in the walk).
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
                say(summary)
            if args.format == "camtrap-dp":  # where each deployment stood is known now, before any inference
                from . import camtrap

                missing = camtrap.check_metadata(
                    camtrap.read_metadata(Path(args.camtrap_metadata)), dict.fromkeys(store.deployments(), {}), set()
                )
                if missing:
                    store.close()
                    raise UsageError(
                        f"the metadata file {args.camtrap_metadata} lacks what the package needs:\n  "
                        + "\n  ".join(missing)
                    )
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
        try:
            if args.format == "camtrap-dp":
                if not write_camtrap_package(args, output, records, described, store.labels()):
                    store.close()
                    return ExitStatus.USAGE  # the results stay in the store: fix the metadata, run again
            else:
                documents.write_document(output, records, described, store.labels())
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


def check_output_file(output: Path, folder_allowed: bool = False) -> None:
    """An output the command can write: not a folder (unless it writes one), in a folder that exists."""
    if output.is_dir() and not folder_allowed:
        raise UsageError(f"--output {output} is a folder; name the document to write")
    if output.exists() and not output.is_dir() and folder_allowed:
        raise UsageError(f"--output {output} is a file; name the folder of the package")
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
    check_output_file(Path(args.output), folder_allowed=args.format == "camtrap-dp")
    with writing(Path(args.output).absolute()):
        return write_converted(args)


def write_converted(args) -> int:
    try:
        if args.format == "camtrap-dp":
            from . import camtrap

            if not args.camtrap_metadata:
                raise UsageError(
                    "--format camtrap-dp needs --camtrap-metadata FILE (the project, where each "
                    "deployment stood; see docs/camtrap-dp.md)"
                )
            counts = camtrap.write_package(
                Path(args.document),
                Path(args.output).absolute(),
                Path(args.camtrap_metadata),
                args.observation_threshold,
                warn=say,
                file_times=args.use_file_times,
            )
            say(
                f"Camtrap DP package written to {args.output}: {counts['media']} media, "
                f"{counts['observations']} observations"
            )
            return ExitStatus.SUCCESS
        count = documents.convert(Path(args.document), args.format, Path(args.output).absolute())
    except documents.FormatError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"cannot write {args.output}: {error.strerror}") from None
    say(f"{count} records written to {args.output}")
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
        # A Camtrap DP package is made of pictures (see `write_camtrap_package`).
        package = ["camtrap-dp"] if row.medium is PICTURES else []
        offered = documents.formats_for(row.name) + package
        p.add_argument(
            "--format",
            choices=offered,
            default=row.default_format,
            help="; ".join(f"{f}: {documents.FORMATS[f].help}" for f in offered if f in documents.FORMATS)
            + (
                "; camtrap-dp: a Camtrap DP package in the folder --output (needs --camtrap-metadata)"
                if package
                else ""
            )
            + f" (default {row.default_format})",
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
        if package:
            p.add_argument(
                "--camtrap-metadata",
                metavar="FILE",
                help="with --format camtrap-dp: the project's metadata (TOML; see docs/camtrap-dp.md)",
            )
            p.add_argument(
                "--observation-threshold",
                type=float,
                default=0.2,
                metavar="CONFIDENCE",
                help="with --format camtrap-dp: the lowest confidence of an observation (default 0.2)",
            )
            p.add_argument(
                "--use-file-times",
                action="store_true",
                help="with --format camtrap-dp: pictures without a capture time take their file's modification time",
            )
        if "exif_orientation" in row.options:
            p.add_argument(
                "--exif-orientation",
                choices=("apply", "ignore"),
                default="apply",
                help="apply (default): analyse and draw each picture as its EXIF Orientation displays it, "
                "with boxes, crops and picture sizes in that frame; ignore: as its pixels are stored",
            )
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
            help=f"files processed at a time over one engine, each model with a session for each (default "
            f"{threads}: the usable CPUs, at most 4)",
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
    p.add_argument(
        "--format",
        required=True,
        choices=[n for n in documents.FORMATS if n != "megadet"] + ["camtrap-dp"],
        help="the format to write; camtrap-dp writes a Camtrap DP 1.0.2 package into the folder --output",
    )
    p.add_argument("--output", required=True, help="the document to write (the package's folder for camtrap-dp)")
    p.add_argument(
        "--camtrap-metadata", metavar="FILE", help="camtrap-dp: the project's metadata (TOML; see docs/camtrap-dp.md)"
    )
    p.add_argument(
        "--use-file-times",
        action="store_true",
        help="camtrap-dp: a picture without a capture time takes its file's modification time "
        "(instead of being left out)",
    )
    p.add_argument(
        "--observation-threshold",
        type=float,
        default=0.2,
        metavar="CONFIDENCE",
        help="camtrap-dp: the lowest confidence that makes an observation (default 0.2)",
    )


def models_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--models", required=True, help="the model directory (a folder per model)")


def verify_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--models", required=True, help="the model directory (a folder per model)")
    p.add_argument("ids", nargs="*", metavar="ID", help="the models to check (default: every model of the directory)")


def hash_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("files", nargs="+", metavar="FILE", help="the files to hash")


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
