"""Runs a collection on a Dask cluster: chunks of files as tasks, one engine per worker process.

Only imported when a run asks for a cluster; it needs the `distributed` package
(``pip install 'velmora_engine[dask]'``). The client keeps a bounded number of chunks in flight, so a
collection of millions of files never becomes millions of tasks at once; results come back as plain
data into the same run store and document as a run on one machine.

Failures of the cluster are never taken for failures of the files: a chunk whose worker dies is run
again by the scheduler; a chunk that raises, and files that a worker cannot see although this client
can, are tried again on other workers, up to `ATTEMPTS` times; whatever is left then, and everything
in flight when the scheduler is lost or has had no worker for a while, comes back as outcomes to
retry (`Fate.RETRY`), which the run store keeps as pending for the next attempt.
"""

import collections
import contextlib
import os
import threading
import time
from typing import Iterable, Iterator, Optional

from distributed import Client, LocalCluster, get_worker, wait

from .runs import UNFINISHED, Fate, Item, Job, Outcome, model_problem, process

ATTEMPTS = 3  # per file and run, counting the first
POLL_S = 0.25  # how often the client looks at its connection while it waits for chunks
# How long a run waits for a scheduler without workers to get one (an adaptive cluster starts its
# first workers only once it has tasks) before it stops and says so.
WORKER_TIMEOUT_S = 60.0

# ---- on the workers --------------------------------------------------------------------------------
# The core allows one engine per process, so a worker process keeps one, made on its first chunk and
# shared by the worker's threads. A chunk of a run with another model directory or thread count
# waits until the current engine is idle and then replaces it.

_state = threading.Condition()
_engine = None
_engine_key: Optional[tuple] = None
_engine_users = 0
_checked_jobs: set = set()
engines_created = 0  # per worker process, for the tests and the curious
files_processed = 0


def _acquire(job: Job):
    global _engine, _engine_key, _engine_users, engines_created
    key = (job.models, job.intra_op_threads, job.device, job.precision, job.sessions)
    with _state:
        while _engine is not None and _engine_key != key and _engine_users:
            _state.wait()
        if _engine is None or _engine_key != key:
            import gc

            _engine = None  # the old engine is freed before its successor is made
            gc.collect()
            _checked_jobs.clear()
            _engine = job.engine()
            _engine_key = key
            engines_created += 1
        _engine_users += 1
        return _engine


def _release(processed: int) -> None:
    global _engine_users, files_processed
    with _state:
        _engine_users -= 1
        files_processed += processed
        _state.notify_all()


class ChunkFailed(Exception):
    """A chunk stopped by an error that is not one file's; names the worker it failed on."""

    def __init__(self, worker: str, reason: str):
        super().__init__(worker, reason)
        self.worker = worker
        self.reason = reason

    def __str__(self) -> str:
        return f"on {self.worker}: {self.reason}"


def process_chunk(job: Job, chunk: list[Item]) -> tuple[str, list[Outcome]]:
    """Runs one chunk on this worker's engine; returns the worker's address with the outcomes."""
    address = get_worker().address
    engine = _acquire(job)
    results: list[Outcome] = []
    failure = None
    try:
        if job not in _checked_jobs:
            # A worker that cannot load the models (a node without the model folder) fails the chunk,
            # not each of its files.
            failure = model_problem(engine, job)
            if failure is None:
                _checked_jobs.add(job)
        if failure is None:
            results = [process(engine, job, item) for item in chunk]
    except Exception as error:
        failure = f"{type(error).__name__}: {error}"
    finally:
        _release(len(results))
    if failure is not None:
        # Raised afresh, outside the handler: the worker keeps a task's exception, and the original's
        # traceback would keep this engine alive past its replacement.
        del engine
        raise ChunkFailed(address, failure)
    return address, results


# ---- on the client ---------------------------------------------------------------------------------


def outcomes(
    job: Job,
    items: Iterable[Item],
    count: int,
    scheduler: Optional[str] = None,
    local_workers: Optional[int] = None,
    chunk_size: int = 256,
    client: Optional[Client] = None,
    warn=lambda message: None,
    worker_timeout_s: float = WORKER_TIMEOUT_S,
) -> Iterator[Outcome]:
    """Outcomes of the `count` items of `items`, chunk by chunk as they finish. Uses `client` when
    given, else connects to `scheduler`, else starts a local cluster of `local_workers` processes on
    127.0.0.1 (closed again when the iteration ends, also by an interrupt). A cluster without a
    worker for `worker_timeout_s` ends the iteration, with a warning: the files in flight come back
    to retry, those not yet sent do not come back."""
    with contextlib.ExitStack() as stack:
        if client is None:
            if scheduler:
                client = stack.enter_context(Client(scheduler, timeout="10s"))
            else:
                cluster = stack.enter_context(
                    LocalCluster(
                        n_workers=local_workers or 1,
                        threads_per_worker=1,
                        processes=True,
                        host="127.0.0.1",
                        dashboard_address=None,
                    )
                )
                client = stack.enter_context(Client(cluster))
        run = _ClusterRun(client, job, items, count, chunk_size, warn, worker_timeout_s)
        try:
            yield from run.outcomes()
        finally:
            run.cancel()


class _ClusterRun:
    def __init__(
        self, client: Client, job: Job, items: Iterable[Item], count: int, chunk_size: int, warn, worker_timeout_s
    ):
        self.client, self.job, self.chunk_size, self.warn = client, job, chunk_size, warn
        self.worker_timeout_s = worker_timeout_s
        self.workerless_since: Optional[float] = None  # since when the cluster has had no worker
        self.items = iter(items)
        self.unread = count
        self.in_flight: dict = {}  # future -> (chunk, workers excluded for it)
        self.retry: collections.deque = collections.deque()  # (chunk, workers excluded for it)
        self.attempts: dict[int, int] = {}  # item id -> attempts so far, for files tried more than once
        self.avoided: set[str] = set()  # workers that failed the run (blind to files, no models): no new work
        self.workers: dict[str, int] = {}
        self.workers_asked = -1.0

    # The cluster's workers are a question to the scheduler: asked at most once a second (they change
    # only as workers join or leave), not once per finished chunk.
    def _workers(self) -> dict[str, int]:
        now = time.monotonic()
        if now - self.workers_asked >= 1.0:
            self.workers = dict(self.client.nthreads())
            self.workers_asked = now
        return self.workers

    def _submit(self, chunk: list[Item], excluded: frozenset) -> list[Outcome]:
        """Sends a chunk to a worker not in `excluded`; returns the outcomes to retry if there is none.
        Without any worker, the chunk waits in the scheduler for one (see `_without_workers`)."""
        workers = self._workers()
        excluded = excluded | self.avoided
        allowed = [w for w in workers if w not in excluded] if excluded and workers else None
        if allowed == [] or (excluded and not workers):
            return [self._give_up(item, "no worker left to try it on") for item in chunk]
        future = self.client.submit(
            process_chunk, self.job, chunk, workers=allowed, allow_other_workers=False, pure=False
        )
        self.in_flight[future] = (chunk, excluded)
        return []

    def _top_up(self) -> list[Outcome]:
        # Two chunks per worker thread (one running, one queued) so that no worker waits for the
        # client; chunks shrink when few files are left, so that every worker gets a share.
        given_up: list[Outcome] = []
        threads = max(1, sum(self._workers().values()))
        while len(self.in_flight) < 2 * threads and (self.retry or self.unread):
            if self.retry:
                chunk, excluded = self.retry.popleft()
            else:
                size = min(self.chunk_size, max(1, -(-self.unread // (4 * threads))))
                chunk = [item for _, item in zip(range(size), self.items)]
                self.unread = self.unread - len(chunk) if len(chunk) == size else 0
                if not chunk:
                    break
                excluded = frozenset()
            given_up += self._submit(chunk, excluded)
        return given_up

    def _give_up(self, item: Item, reason: str) -> Outcome:
        self.attempts.pop(item[0], None)
        return Outcome(item[0], None, f"{UNFINISHED}{reason}", None, Fate.RETRY)

    def _again(self, chunk: list[Item], excluded: frozenset, reason: str) -> list[Outcome]:
        """Queues the files of a chunk to be tried again, except those tried `ATTEMPTS` times."""
        again, given_up = [], []
        for item in chunk:
            tries = self.attempts.get(item[0], 1) + 1
            if tries > ATTEMPTS:
                given_up.append(self._give_up(item, reason))
            else:
                self.attempts[item[0]] = tries
                again.append(item)
        if again:
            self.retry.append((again, excluded))
        return given_up

    def _finished(self, future) -> list[Outcome]:
        chunk, excluded = self.in_flight.pop(future)
        try:
            worker, results = future.result()
        except ChunkFailed as error:
            self._avoid(error.worker, f"failed a chunk ({error.reason})")
            return self._again(chunk, excluded | {error.worker}, error.reason)
        except Exception as error:  # its workers kept dying, or the cluster failed it
            self.warn(
                f"a chunk of {len(chunk)} files failed on the cluster ({type(error).__name__}: {error}); "
                "trying it again"
            )
            return self._again(chunk, excluded, f"{type(error).__name__}: {error}")
        finally:
            future.release()
        done: list[Outcome] = []
        unseen: list[Item] = []
        paths = {item[0]: item for item in chunk}
        for outcome in results:
            item = paths[outcome.item_id]
            if outcome.fate == Fate.MISSING:
                if os.path.exists(item[1]):  # there, but not for that worker: another one may see it
                    unseen.append(item)
                    continue
                outcome = outcome._replace(fate=Fate.FINAL)
            self.attempts.pop(outcome.item_id, None)
            done.append(outcome)
        if unseen:
            self._avoid(worker, "cannot see files that this machine sees")
            done += self._again(unseen, excluded | {worker}, f"no worker could see it (last: {worker})")
        return done

    def _avoid(self, worker: str, why: str) -> None:
        if worker not in self.avoided:
            self.avoided.add(worker)
            self.warn(
                f"Dask worker {worker} {why}; its files are tried on other workers, and it gets no more in this run"
            )

    def _lost(self) -> bool:
        return self.client.status != "running"

    def _without_workers(self) -> bool:
        """Whether the cluster has had no worker for the run's worker timeout."""
        if self._workers():
            self.workerless_since = None
            return False
        now = time.monotonic()
        if self.workerless_since is None:
            self.workerless_since = now
        return now - self.workerless_since >= self.worker_timeout_s

    def outcomes(self) -> Iterator[Outcome]:
        yield from self._top_up()
        while self.in_flight:
            try:
                ready = wait(list(self.in_flight), timeout=POLL_S, return_when="FIRST_COMPLETED").done
            except TimeoutError:
                ready = set()
            except Exception:  # futures cancelled with the connection; the status below tells
                ready = {future for future in self.in_flight if future.done()}
            if self._lost():
                # The scheduler cancels every future of a client it loses, so nothing in flight can
                # come back: the files are left to the next attempt at once.
                self.warn(
                    f"lost the Dask scheduler (client {self.client.status}); the files in flight are "
                    "left to the next attempt"
                )
                yield from self._abandon("the Dask scheduler was lost")
                return
            if not ready and self._without_workers():
                address = getattr(self.client.scheduler, "address", None) or "(unknown address)"
                self.warn(
                    f"the Dask scheduler at {address} has no workers (none for {self.worker_timeout_s:g} s); "
                    "the files in flight are left to the next attempt: start workers for it and run the "
                    "same command again"
                )
                yield from self._abandon("the Dask scheduler has no workers")
                return
            for future in ready:
                if future in self.in_flight and future.status != "cancelled":
                    yield from self._finished(future)
                elif future in self.in_flight:
                    chunk, excluded = self.in_flight.pop(future)
                    yield from self._again(chunk, excluded, "cancelled by the cluster")
            yield from self._top_up()

    def _abandon(self, reason: str) -> Iterator[Outcome]:
        for chunk, _ in [*self.in_flight.values(), *self.retry]:
            for item in chunk:
                yield self._give_up(item, reason)
        self.in_flight.clear()
        self.retry.clear()

    def cancel(self) -> None:
        if self.in_flight and not self._lost():
            with contextlib.suppress(Exception):
                self.client.cancel(list(self.in_flight))
        self.in_flight.clear()
