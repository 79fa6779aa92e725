import faulthandler
import gc
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import velmora_engine  # noqa: E402

# Set by `make test-sanitize`, which runs this suite against a module built with AddressSanitizer:
# its allocator keeps freed memory in quarantine, so resident-memory figures mean nothing there.
SANITIZED = bool(os.environ.get("VELMORA_SANITIZED"))
measures_memory = pytest.mark.skipif(SANITIZED, reason="memory figures are meaningless under AddressSanitizer")


@pytest.fixture(autouse=True)
def _deadlock_guard():
    # A hang becomes a failure with every thread's stack instead of a stuck CI run.
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    # Engines caught in reference cycles (a frame held by a traceback) must not outlive the test:
    # only one engine may exist per process.
    gc.collect()


class EngineProxy:
    """Forwards to a PyEngine that the fixture can drop at teardown even when a failed test's
    traceback still refers to this proxy: only one engine may exist per process, so a leaked one
    would fail every later test."""

    def __init__(self, engine):
        self._engine = engine

    def __getattr__(self, name):
        return getattr(self.__dict__["_engine"], name)

    def __repr__(self):
        return repr(self._engine)

    __str__ = __repr__


@pytest.fixture
def make_engine():
    """Creates engines and makes sure none outlives the test."""
    created = []

    def make(model_dir, device="cpu", **options):
        proxy = EngineProxy(velmora_engine.PyEngine(device, str(model_dir), **options))
        created.append(proxy)
        return proxy

    yield make
    for proxy in created:
        proxy._engine = None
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


def pytest_collection_modifyitems(session, config, items):
    # The OpenVINO tests run last: OpenVINO's libraries and thread pools, once loaded, stay in the
    # process and change its memory pattern, which the memory tests of other files measure.
    items.sort(key=lambda item: item.path.name == "test_openvino.py")
