import faulthandler
import gc
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import velmora_engine  # noqa: E402


@pytest.fixture(autouse=True)
def _deadlock_guard():
    # A hang becomes a failure with every thread's stack instead of a stuck CI run.
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    # Engines caught in reference cycles (a frame held by a traceback) must not outlive the test:
    # only one engine may exist per process.
    gc.collect()


@pytest.fixture
def make_engine():
    """Creates engines and makes sure none outlives the test (one engine per process)."""
    created = []

    def make(model_dir, device="cpu"):
        engine = velmora_engine.PyEngine(device, str(model_dir))
        created.append(engine)
        return engine

    yield make
    created.clear()
    gc.collect()


@pytest.fixture
def engine(make_engine, tmp_path):
    return make_engine(tmp_path)


@pytest.fixture
def model_dir(tmp_path):
    from support.fixtures import ModelDir
    return ModelDir(tmp_path / "models")


@pytest.fixture
def warnings_of(caplog):
    """Messages logged on a logger (by name) at WARNING or above."""
    import logging
    caplog.set_level(logging.DEBUG)

    def messages(name="velmora_engine.python"):
        return [r.getMessage() for r in caplog.records if r.name == name and r.levelno >= logging.WARNING]

    return messages
