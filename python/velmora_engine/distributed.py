"""Runs a collection on a Dask cluster: chunks of paths as tasks, one engine per worker process.

Only imported when a run asks for a cluster; it needs the `distributed` package
(``pip install 'velmora_engine[dask]'``). The client keeps a bounded number of chunks in flight, so a
collection of millions of files never becomes millions of tasks at once; results come back as plain
data and go into the same journal and document as a run on one machine. A chunk whose worker dies
is run again elsewhere by the scheduler; a chunk that raises is retried once, and a chunk that
cannot be finished becomes a failure record for each of its files, never a gap.
"""
import contextlib
import threading
import time
from typing import Iterator, Optional

from distributed import Client, LocalCluster, as_completed

from .cli import Job, Outcome, local_outcomes

# ---- on the workers --------------------------------------------------------------------------------
# The core allows one engine per process, so a worker process keeps one, made on its first chunk and
# shared by the worker's threads. A chunk of a run with another model directory or thread count
# waits until the current engine is idle and then replaces it.

_state = threading.Condition()
_engine = None
_engine_key: Optional[tuple] = None
_engine_users = 0
engines_created = 0  # per worker process, for the tests and the curious
files_processed = 0


def _acquire(job: Job):
    global _engine, _engine_key, _engine_users, engines_created
    key = (job.models, job.intra_op_threads)
    with _state:
        while _engine is not None and _engine_key != key and _engine_users:
            _state.wait()
        if _engine is None or _engine_key != key:
            import gc

            import velmora_engine
            _engine = None  # the old engine is freed before its successor is made
            gc.collect()
            _engine = velmora_engine.PyEngine("cpu", job.models, intra_op_threads=job.intra_op_threads)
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
    """A chunk stopped by an error that is not one file's."""


def process_chunk(job: Job, chunk: list[tuple[str, str]]) -> list[Outcome]:
    """Runs one chunk of (path, relative path) pairs on this worker's engine."""
    engine = _acquire(job)
    results: list[Outcome] = []
    failure = None
    try:
        results = list(local_outcomes(job, chunk, 1, engine))
    except Exception as error:
        failure = f"{type(error).__name__}: {error}"
    finally:
        _release(len(results))
    if failure is not None:
        # Raised afresh, outside the handler: the worker keeps a task's exception, and the original's
        # traceback would keep this engine alive past its replacement.
        del engine
        raise ChunkFailed(failure)
    return results


# ---- on the client ---------------------------------------------------------------------------------

def outcomes(job: Job, todo: list[tuple[str, str]], scheduler: Optional[str] = None,
             local_workers: Optional[int] = None, chunk_size: int = 256,
             client: Optional[Client] = None) -> Iterator[Outcome]:
    """Outcomes of every pair in `todo`, chunk by chunk as they finish. Uses `client` when given,
    else connects to `scheduler`, else starts a local cluster of `local_workers` processes (closed
    again when the iteration ends, also by an interrupt)."""
    with contextlib.ExitStack() as stack:
        if client is None:
            if scheduler:
                client = stack.enter_context(Client(scheduler))
            else:
                cluster = stack.enter_context(LocalCluster(n_workers=local_workers or 1, threads_per_worker=1,
                                                           processes=True, dashboard_address=None))
                client = stack.enter_context(Client(cluster))
        yield from _run(client, job, todo, chunk_size)


def _run(client: Client, job: Job, todo: list[tuple[str, str]], chunk_size: int) -> Iterator[Outcome]:
    position = 0
    in_flight: dict = {}
    finished = as_completed()
    # The cluster's thread count is a question to the scheduler: asked at most once a second (it
    # changes only as workers join or leave), not once per finished chunk.
    threads_known = [-1.0, 1]  # when asked, the answer

    def worker_threads() -> int:
        now = time.monotonic()
        if now - threads_known[0] >= 1.0:
            threads_known[:] = [now, max(1, sum(client.nthreads().values()))]
        return threads_known[1]

    def top_up() -> None:
        nonlocal position
        # Two chunks per worker thread (one running, one queued) so that no worker waits for the
        # client; chunks shrink when few files are left, so that every worker gets a share.
        threads = worker_threads()
        while len(in_flight) < 2 * threads and position < len(todo):
            size = min(chunk_size, max(1, -(-(len(todo) - position) // (4 * threads))))
            chunk = todo[position:position + size]
            position += size
            future = client.submit(process_chunk, job, chunk, pure=False, retries=1)
            in_flight[future] = chunk
            finished.add(future)

    top_up()
    for future in finished:
        chunk = in_flight.pop(future)
        try:
            results = future.result()
        except Exception as error:  # raised twice, or its workers kept dying
            reason = f"failed on the cluster: {type(error).__name__}: {error}"
            results = [(path, None, reason, None) for path, _ in chunk]
        future.release()
        top_up()  # keep the workers busy while the caller writes these down
        yield from results
