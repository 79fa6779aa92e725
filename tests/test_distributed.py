"""Runs on real Dask clusters on 127.0.0.1 (a LocalCluster of two worker processes, and schedulers
and workers started as commands): the same document as one machine, one engine per worker, resume
after the client is killed, a killed worker losing nothing, chunks that cannot finish left pending, a
lost scheduler, a scheduler without workers, a worker that cannot see the input, and no Dask import
without the cluster options."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
if os.environ.get("VELMORA_SANITIZED"):
    # Pure Python over the same engine calls as the rest of the suite; spawned sanitized workers
    # would only add the interpreter's own leak reports.
    pytest.skip("runs in the plain suite", allow_module_level=True)

from test_cli import ROWS, cli, finished_in_store, start, wait_for_finished, without_time  # noqa: E402

from support import images, models  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.manifests import DETECTOR  # noqa: E402
from velmora_engine import cli as tool  # noqa: E402
from velmora_engine import distributed as on_dask  # noqa: E402
from velmora_engine.runs import Fate, Job  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as local,
        distributed.Client(local) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    root = tmp_path_factory.mktemp("collection")
    ModelDir(root / "models").add(
        "det", DETECTOR, models.constant_outputs([np.array(ROWS, np.float32)], (640, 640)), labels=["animal", "person"]
    )
    picture = images.encode(images.photo_like(1600, 1200, 4), "JPEG")
    for i in range(48):
        path = root / "data" / f"cam{i % 3}" / f"p{i:03d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(picture)
    (root / "data" / "cam0" / "broken.jpg").write_text("no picture")
    # A run long enough to be stopped in the middle (the run store commits twice a second).
    for i in range(400):
        path = root / "long" / f"cam{i % 4}" / f"q{i:03d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        os.link(root / "data" / "cam0" / "p000.jpg", path)
    return root


def worker_values(client, name):
    return client.run(lambda: getattr(__import__("velmora_engine.distributed").distributed, name))


def detect_args(collection, output, *extra, folder="data"):
    return [
        "detect",
        "--models",
        str(collection / "models"),
        "--model",
        "det",
        str(collection / folder),
        "--output",
        str(output),
        "--quiet",
        *map(str, extra),
    ]


def test_document_matches_one_machine_and_each_worker_keeps_one_engine(cluster, collection, tmp_path):
    # One file at a time, as each worker runs them: the run information says one session too.
    assert tool.main(detect_args(collection, tmp_path / "one.json", "--threads", "1")) == 0
    for name in ("a.json", "b.json"):  # two runs over the same workers
        assert (
            tool.main(
                detect_args(
                    collection, tmp_path / name, "--dask-scheduler", cluster.scheduler.address, "--dask-chunk-size", 5
                )
            )
            == 0
        )
    one = without_time(json.loads((tmp_path / "one.json").read_text()))
    for name in ("a.json", "b.json"):
        assert without_time(json.loads((tmp_path / name).read_text())) == one
    assert len(one["images"]) == 49 and sum("failure" in i for i in one["images"]) == 1
    assert list(worker_values(cluster, "engines_created").values()) == [1, 1]
    assert sum(worker_values(cluster, "files_processed").values()) == 2 * 49


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """Clips of the containers camera traps write beside a picture, and a truncated clip."""
    pytest.importorskip("av", reason="the video extra (PyAV) is part of the test requirements")
    from support import manifests, videos

    root = tmp_path_factory.mktemp("clips")
    square = manifests.variant(DETECTOR, {"preprocessing.input_size": [160, 160], "model.id": "det"})
    ModelDir(root / "models").add("det", square, models.bright_square_locator((160, 160)), labels=["animal", "person"])
    for i, (name, codec) in enumerate([("a.mp4", "h264"), ("b.avi", "mjpeg"), ("c.mkv", "h264"), ("d.mov", "h264")]):
        for cam in ("cam0", "cam1"):
            (root / "data" / cam).mkdir(parents=True, exist_ok=True)
            videos.write(root / "data" / cam / name, codec, frames=20 + 5 * i, rate=10)
    images.write(root / "data" / "cam0" / "still.png", videos.picture(3))
    videos.truncate(videos.write(root / "data" / "cam1" / "cut.avi", "mjpeg", frames=40, rate=10), 0.5)
    return root


def test_workers_decode_their_own_videos_into_the_document_of_one_machine(cluster, clips, tmp_path):
    sampling = ["--every", "0.5", "--keep-partial-videos"]
    assert tool.main(detect_args(clips, tmp_path / "one.json", *sampling, "--threads", "1")) == 0
    before = worker_values(cluster, "files_processed")
    address = cluster.scheduler.address
    on_cluster = detect_args(
        clips, tmp_path / "dask.json", *sampling, "--dask-scheduler", address, "--dask-chunk-size", 1
    )
    assert tool.main(on_cluster) == 0
    one = without_time(json.loads((tmp_path / "one.json").read_text()))
    assert without_time(json.loads((tmp_path / "dask.json").read_text())) == one
    records = {i["file"]: i for i in one["images"]}
    assert len(records) == 10 and records["cam1/d.mov"]["frames_processed"] == list(range(0, 35, 5))
    assert "video_failure" in records["cam1/cut.avi"]  # the frames before the damage, kept
    done = {w: n - before[w] for w, n in worker_values(cluster, "files_processed").items()}
    assert sum(done.values()) == 10 and all(done.values())  # each worker took some of the files


def test_resumed_client_skips_the_files_in_its_store(cluster, collection, tmp_path):
    output = tmp_path / "out.json"
    store = tmp_path / "out.json.run"
    args = detect_args(
        collection, output, "--dask-scheduler", cluster.scheduler.address, "--dask-chunk-size", 2, folder="long"
    )
    process = subprocess.Popen(
        [sys.executable, "-m", "velmora_engine", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    wait_for_finished(store, 6, process)
    process.send_signal(signal.SIGKILL)
    process.wait()
    # The dead client's chunks drain from the cluster (workers finish what they started even after
    # the scheduler forgot it) before the files done so far are counted.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and (
        cluster.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
        or any(cluster.run(lambda dask_worker: dask_worker.state.executing_count).values())
    ):
        time.sleep(0.05)
    stored = finished_in_store(store)
    assert 6 <= stored < 400
    before = sum(worker_values(cluster, "files_processed").values())
    assert tool.main(args) == 0
    assert sum(worker_values(cluster, "files_processed").values()) - before == 400 - stored
    document = json.loads(output.read_text())
    assert sorted(i["file"] for i in document["images"]) == sorted(
        p.relative_to(collection / "long").as_posix() for p in (collection / "long").rglob("*.jpg")
    )


def test_chunks_that_cannot_finish_are_left_to_retry(cluster, tmp_path):
    job = Job(
        task="no-such-task",
        model="det",
        classifier=None,
        threshold=None,
        models=str(tmp_path),
        intra_op_threads=1,
        output_dir=None,
    )
    todo = [(i, f"/nowhere/{i}.jpg", f"{i}.jpg", f"{i}_viz.jpg") for i in range(7)]
    results = list(on_dask.outcomes(job, iter(todo), len(todo), chunk_size=3, client=cluster))
    assert sorted(item_id for item_id, *_ in results) == list(range(7))
    for _, result, failure, _, fate in results:
        assert result is None and fate == Fate.RETRY and failure.startswith("not finished: ")


def test_a_killed_worker_loses_nothing(cluster, collection):
    job = Job(
        task="detect",
        model="det",
        classifier=None,
        threshold=0.005,
        models=str(collection / "models"),
        intra_op_threads=1,
        output_dir=None,
    )
    todo = [(i, str(p), p.name, p.name) for i, p in enumerate(sorted((collection / "data").rglob("*.jpg")))]
    pids = cluster.run(os.getpid)
    results = []
    killed = None
    for outcome in on_dask.outcomes(job, iter(todo), len(todo), chunk_size=2, client=cluster):
        results.append(outcome)
        if killed is None:
            busy = [w for w, keys in cluster.processing().items() if keys]
            if busy:
                killed = busy[0]
                os.kill(pids[killed], signal.SIGKILL)
    assert killed is not None
    assert sorted(item_id for item_id, *_ in results) == [item[0] for item in todo]
    failed = [todo[item_id][1] for item_id, _, failure, _, _ in results if failure is not None]
    assert failed == [str(collection / "data" / "cam0" / "broken.jpg")]
    assert all(fate == Fate.FINAL for *_, fate in results)
    cluster.wait_for_workers(2, timeout=60)
    assert set(cluster.run(os.getpid).values()) != set(pids.values())


# ---- clusters of separate commands, as on a real cluster --------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def command_cluster(workers):
    """A scheduler and the given worker commands' processes, all on 127.0.0.1; each stops by itself
    when idle or without its scheduler, and all are killed on leaving."""
    address = f"tcp://127.0.0.1:{free_port()}"
    dask = [sys.executable, "-m", "dask"]
    processes = [
        subprocess.Popen(
            [
                *dask,
                "scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                address.rsplit(":", 1)[1],
                "--no-dashboard",
                "--idle-timeout",
                "120s",
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    ]
    try:
        for prefix in workers:
            processes.append(
                subprocess.Popen(
                    [
                        *prefix,
                        *dask,
                        "worker",
                        address,
                        "--host",
                        "127.0.0.1",
                        "--nthreads",
                        "1",
                        "--no-dashboard",
                        "--death-timeout",
                        "30",
                    ],
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
        with distributed.Client(address, timeout="30s") as client:
            if workers:
                client.wait_for_workers(len(workers), timeout=60)
        yield address, processes[0]
    finally:
        for process in processes:
            process.kill()
            process.wait()


def one_machine_document(collection, tmp_path):
    # One file at a time, as each worker runs them: the run information says one session too.
    assert tool.main(detect_args(collection, tmp_path / "one.json", "--threads", "1")) == 0
    return without_time(json.loads((tmp_path / "one.json").read_text()))


def test_a_lost_scheduler_leaves_its_files_pending_for_the_resume(collection, tmp_path):
    output = tmp_path / "out.json"
    with command_cluster([[], []]) as (address, scheduler):
        run = start(
            *detect_args(collection, output, "--dask-scheduler", address, "--dask-chunk-size", 2, folder="long"),
            cwd=tmp_path,
        )
        wait_for_finished(tmp_path / "out.json.run", 6, run)
        scheduler.kill()
        _, err = run.communicate(timeout=120)
    assert run.returncode == 1, err
    assert "lost the Dask scheduler" in err and "run the same command again to retry them" in err
    assert "Traceback" not in err
    with command_cluster([[], []]) as (address, _):
        assert tool.main(detect_args(collection, output, "--dask-scheduler", address, folder="long")) == 0
    document = without_time(json.loads(output.read_text()))
    assert tool.main(detect_args(collection, tmp_path / "one.json", "--threads", "1", folder="long")) == 0
    assert document == without_time(json.loads((tmp_path / "one.json").read_text()))
    assert not any("failure" in i for i in document["images"])


def test_a_scheduler_without_workers_says_so_and_the_run_goes_on_later(collection, tmp_path):
    output = tmp_path / "out.json"
    with command_cluster([]) as (address, _):
        run = cli(
            *detect_args(collection, output, "--dask-scheduler", address, "--dask-worker-timeout", 1), cwd=tmp_path
        )
    assert run.returncode == 1, run.stderr
    assert f"the Dask scheduler at {address} has no workers (none for 1 s)" in run.stderr
    assert "49 files are not finished" in run.stderr and "Traceback" not in run.stderr
    assert finished_in_store(tmp_path / "out.json.run") == 0  # nothing is taken for the files' failure
    with command_cluster([[]]) as (address, _):
        assert tool.main(detect_args(collection, output, "--dask-scheduler", address)) == 0
    assert without_time(json.loads(output.read_text())) == one_machine_document(collection, tmp_path)


blind = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("unshare"),
    reason="hiding a folder from one worker needs a mount namespace (root, unshare)",
)


@blind
def test_files_a_worker_cannot_see_are_done_elsewhere(collection, tmp_path):
    # The second worker runs in its own mount namespace with an empty file system over the pictures.
    hidden = ["unshare", "--mount", "sh", "-c", f'mount -t tmpfs none "{collection / "data"}" && exec "$0" "$@"']
    output = tmp_path / "out.json"
    with command_cluster([[], hidden]) as (address, _):
        run = cli(*detect_args(collection, output, "--dask-scheduler", address, "--dask-chunk-size", 2), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "cannot see files that this machine sees" in run.stderr
    document = without_time(json.loads(output.read_text()))
    assert document == one_machine_document(collection, tmp_path)


def test_no_dask_import_without_the_cluster_options(collection, tmp_path):
    code = (
        "import sys; from velmora_engine import cli; "
        f"code = cli.main({detect_args(collection, tmp_path / 'x.json')!r}); "
        "print(code, sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout.split() == ["0", "[]"], run.stderr


def test_local_cluster_option(collection, tmp_path):
    run = cli(*detect_args(collection, tmp_path / "local.json", "--dask-local", 2), cwd=tmp_path, check_code=0)
    assert "49 files, 1 failed" in run.stderr
