"""Functions that worker processes of the tests import by name."""

from pathlib import Path


def detect_in_worker(root):
    import velmora_engine

    engine = velmora_engine.PyEngine("cpu", str(Path(root) / "models"))
    return len(engine.detect([str(Path(root) / "good.jpg")], "yolo")[0].detections)
