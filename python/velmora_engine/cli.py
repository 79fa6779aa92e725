"""velmora-engine-cli: a whole season of pictures or recordings in one command, resumable.

Every finished file is appended to a journal beside the output; a re-run of the same command skips
what the journal holds, and the final document is written to a temporary file and renamed into
place before the journal is removed.
"""
import argparse
import concurrent.futures
import csv
import dataclasses
import datetime
import io
import json
import os
import sys
import time
from pathlib import Path
from typing import Any, Iterator, Optional

PICTURES = {".jpg", ".jpeg", ".png"}
RECORDINGS = {".wav"}
FSYNC_EVERY = 64


class UsageError(Exception):
    """Bad arguments or a journal that cannot be used: exit code 2 with the message."""


# ---- inputs ---------------------------------------------------------------------------------------

def discover(inputs: list[str], extensions: set[str], warn) -> list[tuple[str, str]]:
    """(absolute path, path relative to its input folder with forward slashes), sorted. Folders are
    walked recursively; symbolic-link loops and unreadable folders are reported, not fatal."""
    found: dict[str, str] = {}
    for given in inputs:
        root = Path(given)
        if root.is_file():
            found[str(root.resolve())] = root.name
            continue
        if not root.is_dir():
            raise UsageError(f"input not found: {given}")
        seen: set[str] = set()
        stack = [root]
        while stack:
            folder = stack.pop()
            real = os.path.realpath(folder)
            if real in seen:
                warn(f"skipping {folder}: symbolic link loop")
                continue
            seen.add(real)
            try:
                entries = list(os.scandir(folder))
            except OSError as error:
                warn(f"skipping unreadable folder {folder}: {error.strerror}")
                continue
            for entry in entries:
                path = Path(entry.path)
                try:
                    if entry.is_dir():
                        stack.append(path)
                    elif entry.is_file() and path.suffix.lower() in extensions:
                        found[str(path.absolute())] = path.relative_to(root).as_posix()
                except OSError as error:
                    warn(f"skipping {path}: {error.strerror}")
    return sorted(found.items(), key=lambda item: item[1] + "\0" + item[0])


def shard(items: list, spec: Optional[str]) -> list:
    if not spec:
        return items
    try:
        k, n = (int(x) for x in spec.split("/"))
    except ValueError:
        raise UsageError(f"--shard must be K/N, got {spec!r}") from None
    if not 1 <= k <= n:
        raise UsageError(f"--shard K/N needs 1 <= K <= N, got {spec!r}")
    return items[k - 1::n]


# ---- per-file outcomes ----------------------------------------------------------------------------

def outcomes(engine, task: str, paths: list[str], model: str, classifier: Optional[str] = None,
             threshold: Optional[float] = None, threads: int = 1) -> Iterator[tuple[str, Any, Optional[str]]]:
    """(path, result, None) or (path, None, reason) per path, in input order, each as soon as it and
    every earlier one are done. Runs `threads` files at a time over the one engine."""
    from . import VelmoraEngineError

    def one(path: str):
        try:
            return path, engine._process_file(task, path, model, classifier=classifier, threshold=threshold), None
        except VelmoraEngineError as error:
            return path, None, str(error)
        except UnicodeError as error:
            return path, None, f"path cannot be used: {error}"

    if threads <= 1:
        for path in paths:
            yield one(path)
        return
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        pending: list = []
        for path in paths:
            pending.append(pool.submit(one, path))
            if len(pending) >= threads * 4:  # bounded look-ahead
                yield pending.pop(0).result()
        for future in pending:
            yield future.result()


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


Outcome = tuple[str, Optional[dict], Optional[str], Optional[str]]  # path, result, failure, drawing failure


def local_outcomes(job: Job, todo: list[tuple[str, str]], threads: int, engine) -> Iterator[Outcome]:
    """Outcomes of `todo` ((path, relative path) pairs) in order, with results as plain data."""
    import velmora_engine
    relative = dict(todo)
    for path, result, failure in outcomes(engine, job.task, [p for p, _ in todo], job.model, job.classifier,
                                          job.threshold, threads):
        drawing_failure = None
        if failure is None and job.output_dir is not None:
            drawing_failure = draw(result, path, relative[path], Path(job.output_dir), job.task, engine)
        yield path, (velmora_engine.as_dict(result) if failure is None else None), failure, drawing_failure


# ---- the journal ----------------------------------------------------------------------------------

class Journal:
    """JSON lines: a header with the run's settings, then one record per finished file."""

    def __init__(self, path: Path, settings: dict, restart: bool):
        self.path = path
        self.done: dict[str, dict] = {}
        self.count = 0
        if path.exists() and not restart:
            self._read(settings)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(json.dumps({"journal": 1, "settings": settings}, sort_keys=True) + "\n")
                f.flush()
                os.fsync(f.fileno())
        self.file = open(path, "a", encoding="utf-8")

    def _read(self, settings: dict) -> None:
        lines = self.path.read_text(encoding="utf-8").split("\n")
        try:
            header = json.loads(lines[0])
        except (json.JSONDecodeError, IndexError):
            raise UsageError(f"{self.path} is not a journal of this tool; remove it or pass --restart") from None
        if header.get("settings") != settings:
            raise UsageError(f"{self.path} was written by a run with other settings "
                             f"({json.dumps(header.get('settings'), sort_keys=True)}); "
                             "run the same command again, or pass --restart to start over")
        body = lines[1:]
        for i, line in enumerate(body):
            if not line:
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError:
                if i == len(body) - 1 or all(not rest for rest in body[i + 1:]):
                    break  # the last line was cut short by a crash: that file is done again
                raise UsageError(f"{self.path} is damaged at line {i + 2}; pass --restart to start over") from None
            self.done[record["path"]] = record
        # Drop a torn tail so that appends start on a fresh line.
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(lines[0] + "\n" + "".join(json.dumps(r, sort_keys=True) + "\n" for r in self.done.values()))

    def add(self, record: dict) -> None:
        self.done[record["path"]] = record
        self.file.write(json.dumps(record, sort_keys=True) + "\n")
        self.count += 1
        if self.count % FSYNC_EVERY == 0:
            self.sync()

    def sync(self) -> None:
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self) -> None:
        self.sync()
        self.file.close()


# ---- documents ------------------------------------------------------------------------------------

def _megadet(records: list[dict], settings: dict) -> dict:
    detection_categories: dict[str, str] = {}
    classification_categories: dict[str, str] = {}
    images = []
    for r in records:
        if "failure" in r:
            images.append({"file": r["file"], "failure": r["failure"], "detections": None})
            continue
        result = r["result"]
        detections = []
        for d in result.get("detections", []):
            category = str(d["label_id"] + 1)
            detection_categories.setdefault(category, d["label"])
            x0, y0, x1, y1 = d["bbox"]
            item = {"category": category, "conf": d["confidence"], "bbox": [x0, y0, x1 - x0, y1 - y0]}
            c = d.get("classification")
            if c is not None:
                classification_categories.setdefault(str(c["label_id"]), c["label"])
                item["classifications"] = [[str(c["label_id"]), c["confidence"]]]
            detections.append(item)
        images.append({"file": r["file"], "detections": detections,
                       "max_detection_conf": max((d["conf"] for d in detections), default=0.0)})
    info = {"format_version": "1.5", "detector": settings["model"],
            "detection_completion_time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "detector_metadata": {"typical_detection_threshold": 0.2, "conservative_detection_threshold": 0.05,
                                  "output_threshold": settings["threshold"]}}
    if settings.get("classifier"):
        info["classifier"] = settings["classifier"]
    document = {"info": info, "detection_categories": dict(sorted(detection_categories.items(),
                                                                  key=lambda kv: int(kv[0]))),
                "images": images}
    if settings.get("classifier"):
        document["classification_categories"] = dict(sorted(classification_categories.items(),
                                                            key=lambda kv: int(kv[0])))
    return document


def _csv(records: list[dict]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["file", "status", "label", "confidence", "x_min", "y_min", "x_max", "y_max", "failure"])
    for r in records:
        if "failure" in r:
            writer.writerow([r["file"], "failed", "", "", "", "", "", "", r["failure"]])
            continue
        result = r["result"]
        rows = result.get("detections") or result.get("classifications") or result.get("segments") or []
        if not rows:
            writer.writerow([r["file"], "empty", "", "", "", "", "", "", ""])
        for d in rows:
            label = (d.get("classification") or d).get("label") if "bbox" in d else d.get("label")
            box = d.get("bbox") or ["", "", "", ""]
            if "start_time_s" in d:
                label, box = (d["classes"][0]["label"] if d["classes"] else ""), [d["start_time_s"], "",
                                                                                     d["end_time_s"], ""]
            writer.writerow([r["file"], "ok", label, f"{d['confidence']:.6f}",
                             *[f"{v:.6f}" if isinstance(v, float) else v for v in box], ""])
    return out.getvalue()


def _coco(records: list[dict]) -> dict:
    images, annotations, categories = [], [], {}
    for image_id, r in enumerate((r for r in records if "failure" not in r), start=1):
        width, height = r["result"]["image_size"]
        images.append({"id": image_id, "file_name": r["file"], "width": width, "height": height})
        for d in r["result"].get("detections", []):
            categories.setdefault(d["label_id"], d["label"])
            x0, y0, x1, y1 = d["bbox"]
            box = [x0 * width, y0 * height, (x1 - x0) * width, (y1 - y0) * height]
            annotations.append({"id": len(annotations) + 1, "image_id": image_id, "category_id": d["label_id"],
                                "bbox": box, "area": box[2] * box[3], "iscrowd": 0, "score": d["confidence"]})
    return {"images": images, "annotations": annotations,
            "categories": [{"id": k, "name": v} for k, v in sorted(categories.items())]}


def document_text(records: list[dict], settings: dict) -> str:
    if settings["format"] == "csv":
        return _csv(records)
    if settings["format"] == "coco":
        return json.dumps(_coco(records), indent=1)
    return json.dumps(_megadet(records, settings), indent=1)


def write_atomically(path: Path, content) -> None:
    temporary = path.with_name(f".{path.name}.tmp-{os.getpid()}")
    with open(temporary, "wb" if isinstance(content, bytes) else "w",
              encoding=None if isinstance(content, bytes) else "utf-8") as f:
        f.write(content)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


# ---- progress -------------------------------------------------------------------------------------

class Progress:
    def __init__(self, total: int, quiet: bool, every: int = 100):
        self.total, self.quiet, self.every = total, quiet, every
        self.done = self.failed = 0
        self.start = time.monotonic()
        self.bar = None
        if not quiet and sys.stderr.isatty():
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, unit="file", file=sys.stderr)
            except ImportError:
                pass

    def step(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        if self.bar is not None:
            self.bar.update(1)
            self.bar.set_postfix(failed=self.failed, refresh=False)
        elif not self.quiet and (self.done % self.every == 0 or self.done == self.total):
            rate = self.done / max(time.monotonic() - self.start, 1e-9)
            print(f"{self.done}/{self.total} files, {self.failed} failed, {rate:.1f} files/s", file=sys.stderr)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


# ---- commands -------------------------------------------------------------------------------------

def draw(result, path: str, rel: str, output_dir: Path, task: str, engine) -> Optional[str]:
    """Writes the drawn picture (or the audio layers) of one result below output_dir, keeping the
    file's folders below its input folder. Returns the reason of a failure."""
    import velmora_engine
    folder = output_dir / Path(rel).parent
    stem = Path(rel).stem
    try:
        folder.mkdir(parents=True, exist_ok=True)
        if task == "audio":
            layers = velmora_engine.visualize_audio(engine, [(path, result)])[0]
            names = ["01_spec", "02_segments", "03_heatmap", "04_full"]
            for name, data in zip(names, layers):
                write_atomically(folder / f"{stem}_{name}.png", data)
        else:
            [data] = velmora_engine.visualize([(path, result)], show_labels=True)
            extension = "jpg" if Path(path).suffix.lower() in (".jpg", ".jpeg") else "png"
            write_atomically(folder / f"{stem}_viz.{extension}", data)
    except (velmora_engine.VelmoraEngineError, OSError) as error:
        return str(error)
    return None


def intra_op_threads(args) -> Optional[int]:
    """The --intra-op-threads setting; by default one on cluster workers (sized one per core), else
    the engine's own (measured here, two files in flight ran faster with it than with one each)."""
    if args.intra_op_threads is not None:
        return args.intra_op_threads
    if args.dask_scheduler or args.dask_local:
        return 1
    return None


def run_batch(args, task: str) -> int:
    output = Path(args.output)
    extensions = RECORDINGS if task == "audio" else PICTURES
    warnings: list[str] = []
    items = shard(discover(args.inputs, extensions, lambda m: (warnings.append(m), print(m, file=sys.stderr))),
                  args.shard)
    settings = {"task": task, "model": args.model, "classifier": getattr(args, "classifier", None),
                "threshold": args.threshold, "format": args.format, "shard": args.shard,
                "inputs": [str(Path(i).resolve()) for i in args.inputs],
                "absolute_paths": args.absolute_paths}
    if settings["classifier"]:
        task = "pipeline"
        settings["task"] = task
    job = Job(task=task, model=args.model, classifier=settings["classifier"],
              threshold=args.threshold if task != "classify" else None, models=str(Path(args.models).resolve()),
              intra_op_threads=intra_op_threads(args),
              output_dir=str(Path(args.output_dir).resolve()) if args.visualize else None)
    on_cluster = bool(args.dask_scheduler or args.dask_local)
    if on_cluster:
        try:
            from . import distributed
        except ImportError as error:
            raise UsageError(f"running on Dask needs the dask extra (pip install 'velmora_engine[dask]'): {error}")
    else:
        import velmora_engine
        engine = velmora_engine.PyEngine("cpu", job.models, intra_op_threads=job.intra_op_threads)
    journal_path = output.with_name(output.name + ".journal")
    journal = Journal(journal_path, settings, args.restart)
    todo = [(path, rel) for path, rel in items if path not in journal.done]
    relative = dict(items)
    progress = Progress(len(items), args.quiet)
    for _ in range(len(items) - len(todo)):
        progress.step(False)
    try:
        if on_cluster:
            source = distributed.outcomes(job, todo, scheduler=args.dask_scheduler, local_workers=args.dask_local,
                                          chunk_size=args.dask_chunk_size)
        else:
            source = local_outcomes(job, todo, args.threads, engine)
        for path, result, failure, drawing_failure in source:
            file = path if args.absolute_paths else relative[path]
            record = {"path": path, "file": file}
            if failure is None:
                record["result"] = result
            else:
                record["failure"] = failure
            journal.add(record)
            if drawing_failure is not None:
                print(f"visualization failed for {path}: {drawing_failure}", file=sys.stderr)
            progress.step(failure is not None)
    except KeyboardInterrupt:
        journal.close()
        progress.close()
        print(f"interrupted: {len(journal.done)} of {len(items)} files are in {journal_path}; "
              "run the same command again to resume", file=sys.stderr)
        return 130
    journal.close()
    progress.close()
    records = [journal.done[path] for path, _ in items if path in journal.done]
    write_atomically(output, document_text(records, settings))
    journal_path.unlink()
    failed = sum("failure" in r for r in records)
    print(f"{len(records)} files, {failed} failed, written to {output}", file=sys.stderr)
    return 1 if records and failed == len(records) else 0


def run_merge(args) -> int:
    documents = [json.loads(Path(p).read_text(encoding="utf-8")) for p in args.parts]
    if not documents:
        raise UsageError("merge needs at least one document")
    merged = documents[0]
    for key in ("detection_categories", "classification_categories"):
        combined: dict = {}
        for d in documents:
            combined.update(d.get(key, {}))
        if key in merged:
            merged[key] = dict(sorted(combined.items(), key=lambda kv: int(kv[0])))
    merged["images"] = sorted((image for d in documents for image in d["images"]), key=lambda i: i["file"])
    write_atomically(Path(args.output), json.dumps(merged, indent=1))
    return 0


def run_models(args) -> int:
    import velmora_engine
    engine = velmora_engine.PyEngine("cpu", args.models)
    rows = [(m.id, m.model_type, "yes" if m.default else "", m.version or "", m.description or "")
            for m in engine.list_models()]
    header = ("id", "type", "default", "version", "description")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(5)]
    for row in [header, *rows]:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())
    return 0


def run_verify(args) -> int:
    import velmora_engine
    ids = args.ids or [m.id for m in velmora_engine.PyEngine("cpu", args.models).list_models()]
    bad = 0
    for model_id in ids:
        status = velmora_engine.verify_model(args.models, model_id)
        bad += status["status"] not in ("ok", "no_checksum")
        print(model_id, json.dumps(status))
    return 1 if bad else 0


def run_hash(args) -> int:
    import velmora_engine
    for path in args.files:
        print(f"{velmora_engine.hash_file(path)}  {path}")
    return 0


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="velmora-engine-cli", description=__doc__.split("\n")[0])
    sub = top.add_subparsers(dest="command", required=True)
    for name, help_text in (("detect", "detect animals, people and vehicles in pictures"),
                            ("classify", "classify whole pictures"),
                            ("audio", "detect sounds in WAV recordings")):
        p = sub.add_parser(name, help=help_text)
        p.add_argument("inputs", nargs="+", metavar="INPUT", help="files or folders (walked recursively)")
        p.add_argument("--models", required=True, help="the model directory")
        p.add_argument("--model", required=True, help="the model id")
        if name == "detect":
            p.add_argument("--classifier", help="classify every detection's crop with this model")
        p.add_argument("--output", required=True, help="the output document")
        p.add_argument("--format", choices=("megadet", "csv", "coco"), default="megadet")
        p.add_argument("--threshold", type=float, default=0.005 if name != "audio" else None,
                       help="lowest confidence kept (default 0.005, low enough to threshold later)")
        p.add_argument("--threads", type=int, default=max(1, min(4, len(os.sched_getaffinity(0)))))
        p.add_argument("--intra-op-threads", type=int,
                       help="threads inside one model run (default: the usable CPUs, at most 8; 1 on Dask workers)")
        cluster = p.add_mutually_exclusive_group()
        cluster.add_argument("--dask-scheduler", metavar="ADDRESS",
                             help="run on the Dask cluster of this scheduler (needs velmora_engine[dask])")
        cluster.add_argument("--dask-local", type=int, metavar="N",
                             help="run on a local Dask cluster of N worker processes")
        p.add_argument("--dask-chunk-size", type=int, default=256, metavar="FILES",
                       help="files per task on Dask (default 256; thousands when a file takes milliseconds)")
        p.add_argument("--shard", help="K/N: process the K-th of N deterministic parts of the inputs")
        p.add_argument("--absolute-paths", action="store_true", help="write absolute paths, not relative ones")
        p.add_argument("--restart", action="store_true", help="ignore the journal of an earlier run")
        p.add_argument("--quiet", action="store_true", help="no progress output")
        p.add_argument("--visualize", action="store_true",
                       help="also draw every result (pictures with boxes, audio layers) into --output-dir")
        p.add_argument("--output-dir", help="where --visualize writes, keeping the input folders")
    merge = sub.add_parser("merge", help="join the outputs of shards into one document")
    merge.add_argument("parts", nargs="+")
    merge.add_argument("--output", required=True)
    models = sub.add_parser("models", help="list the models of a model directory")
    models.add_argument("--models", required=True)
    verify = sub.add_parser("verify", help="check model files against their manifests")
    verify.add_argument("--models", required=True)
    verify.add_argument("ids", nargs="*")
    hashing = sub.add_parser("hash", help="SHA-256 of files")
    hashing.add_argument("files", nargs="+")
    return top


def main(argv: Optional[list[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command in ("detect", "classify", "audio"):
            if args.threads < 1:
                raise UsageError("--threads must be at least 1")
            if args.dask_local is not None and args.dask_local < 1:
                raise UsageError("--dask-local must be at least 1")
            if args.dask_chunk_size < 1:
                raise UsageError("--dask-chunk-size must be at least 1")
            if args.intra_op_threads is not None and args.intra_op_threads < 1:
                raise UsageError("--intra-op-threads must be at least 1")
            if args.visualize and not args.output_dir:
                raise UsageError("--visualize needs --output-dir")
            return run_batch(args, args.command)
        return {"merge": run_merge, "models": run_models, "verify": run_verify, "hash": run_hash}[args.command](args)
    except UsageError as error:
        print(f"velmora-engine-cli: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # an engine that cannot start, a model that cannot load
        print(f"velmora-engine-cli: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
