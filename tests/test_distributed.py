"""Runs on a real Dask LocalCluster of two worker processes: the same document as one machine, one
engine per worker, resume after the client is killed, a killed worker losing nothing, chunks that
cannot finish becoming failure records, and no Dask import without the cluster options."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
if os.environ.get("VELMORA_SANITIZED"):
    # Pure Python over the same engine calls as the rest of the suite; spawned sanitized workers
    # would only add the interpreter's own leak reports.
    pytest.skip("runs in the plain suite", allow_module_level=True)

from support import images, models  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.manifests import DETECTOR  # noqa: E402
from test_cli import ROWS, cli, wait_for_journal_lines, without_time  # noqa: E402
from velmora_engine import cli as tool  # noqa: E402
from velmora_engine import distributed as on_dask  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as local, distributed.Client(local) as client:
        yield client


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    root = tmp_path_factory.mktemp("collection")
    ModelDir(root / "models").add("det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)),
                                  labels=["animal", "person"])
    picture = images.encode(images.photo_like(1600, 1200, 4), "JPEG")
    for i in range(48):
        path = root / "data" / f"cam{i % 3}" / f"p{i:03d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(picture)
    (root / "data" / "cam0" / "broken.jpg").write_text("no picture")
    return root


def worker_values(client, name):
    return client.run(lambda: getattr(__import__("velmora_engine.distributed").distributed, name))


def detect_args(collection, output, *extra):
    return ["detect", "--models", str(collection / "models"), "--model", "det", str(collection / "data"),
            "--output", str(output), "--quiet", *map(str, extra)]


def test_document_matches_one_machine_and_each_worker_keeps_one_engine(cluster, collection, tmp_path):
    assert tool.main(detect_args(collection, tmp_path / "one.json")) == 0
    for name in ("a.json", "b.json"):  # two runs over the same workers
        assert tool.main(detect_args(collection, tmp_path / name, "--dask-scheduler", cluster.scheduler.address,
                                     "--dask-chunk-size", 5)) == 0
    one = without_time(json.loads((tmp_path / "one.json").read_text()))
    for name in ("a.json", "b.json"):
        assert without_time(json.loads((tmp_path / name).read_text())) == one
    assert len(one["images"]) == 49 and sum("failure" in i for i in one["images"]) == 1
    assert list(worker_values(cluster, "engines_created").values()) == [1, 1]
    assert sum(worker_values(cluster, "files_processed").values()) == 2 * 49


def test_resumed_client_skips_the_files_in_its_journal(cluster, collection, tmp_path):
    output = tmp_path / "out.json"
    journal = tmp_path / "out.json.journal"
    args = detect_args(collection, output, "--dask-scheduler", cluster.scheduler.address, "--dask-chunk-size", 2)
    process = subprocess.Popen([sys.executable, "-m", "velmora_engine", *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    wait_for_journal_lines(journal, 6, process)
    process.send_signal(signal.SIGKILL)
    process.wait()
    # The dead client's chunks drain from the cluster (workers finish what they started even after
    # the scheduler forgot it) before the files done so far are counted.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (
            cluster.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
            or any(cluster.run(lambda dask_worker: dask_worker.state.executing_count).values())):
        time.sleep(0.05)
    journaled = sum(1 for line in journal.read_text().splitlines()[1:] if line.endswith("}"))
    assert 5 <= journaled < 49
    before = sum(worker_values(cluster, "files_processed").values())
    assert tool.main(args) == 0
    assert sum(worker_values(cluster, "files_processed").values()) - before == 49 - journaled
    document = json.loads(output.read_text())
    assert sorted(i["file"] for i in document["images"]) == sorted(
        p.relative_to(collection / "data").as_posix() for p in (collection / "data").rglob("*.jpg"))


def test_chunks_that_cannot_finish_become_failures(cluster, tmp_path):
    job = tool.Job(task="no-such-task", model="det", classifier=None, threshold=None, models=str(tmp_path),
                   intra_op_threads=1, output_dir=None)
    todo = [(f"/nowhere/{i}.jpg", f"{i}.jpg") for i in range(7)]
    results = list(on_dask.outcomes(job, todo, chunk_size=3, client=cluster))
    assert sorted(path for path, *_ in results) == sorted(path for path, _ in todo)
    for _, result, failure, _ in results:
        assert result is None and failure.startswith("failed on the cluster: ")


def test_a_killed_worker_loses_nothing(cluster, collection):
    job = tool.Job(task="detect", model="det", classifier=None, threshold=0.005,
                   models=str(collection / "models"), intra_op_threads=1, output_dir=None)
    todo = [(str(p), p.name) for p in sorted((collection / "data").rglob("*.jpg"))]
    pids = cluster.run(os.getpid)
    results = []
    killed = None
    for outcome in on_dask.outcomes(job, todo, chunk_size=2, client=cluster):
        results.append(outcome)
        if killed is None:
            busy = [w for w, keys in cluster.processing().items() if keys]
            if busy:
                killed = busy[0]
                os.kill(pids[killed], signal.SIGKILL)
    assert killed is not None
    assert sorted(path for path, *_ in results) == sorted(path for path, _ in todo)
    failed = [path for path, _, failure, _ in results if failure is not None]
    assert failed == [str(collection / "data" / "cam0" / "broken.jpg")]
    cluster.wait_for_workers(2, timeout=60)
    assert set(cluster.run(os.getpid).values()) != set(pids.values())


def test_no_dask_import_without_the_cluster_options(collection, tmp_path):
    code = ("import sys; from velmora_engine import cli; "
            f"code = cli.main({detect_args(collection, tmp_path / 'x.json')!r}); "
            "print(code, sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["0", "[]"], run.stderr


def test_local_cluster_option(collection, tmp_path):
    run = cli(*detect_args(collection, tmp_path / "local.json", "--dask-local", 2), cwd=tmp_path, check_code=0)
    assert "49 files, 1 failed" in run.stderr
