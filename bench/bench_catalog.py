"""list_models() over 1,000 model folders against a plain Python walk that parses the same
manifests with tomllib."""

import os
import sys
import tempfile
import tomllib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import interleaved_ratio, report  # noqa: E402

import velmora_engine  # noqa: E402
from support.manifests import CLASSIFIER, DETECTOR, render, variant  # noqa: E402


def python_walk(model_dir):
    found = []
    for entry in os.scandir(model_dir):
        if not entry.is_dir():
            continue
        manifest = os.path.join(entry.path, "manifest.toml")
        if not os.path.exists(manifest):
            continue
        with open(manifest, "rb") as f:
            data = tomllib.load(f)
        found.append(data["model"]["id"])
    return found


def main():
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = Path(tmp)
        for i in range(1000):
            base = DETECTOR if i % 2 else CLASSIFIER
            folder = model_dir / f"model_{i:04d}"
            folder.mkdir()
            (folder / "manifest.toml").write_text(
                render(variant(base, {"model.id": f"m{i}", "model.description": "bench model"}))
            )
        engine = velmora_engine.PyEngine("cpu", str(model_dir))
        assert len(engine.list_models()) == 1000 == len(python_walk(model_dir))
        result = interleaved_ratio(engine.list_models, lambda: python_walk(model_dir), repetitions=6)
        report("list_models, 1,000 models vs os.scandir + tomllib", result, "well under 1 s")
        del engine


if __name__ == "__main__":
    main()
