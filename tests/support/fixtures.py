"""A model directory assembled by tests: manifests, ONNX models and label files."""

from pathlib import Path

from support import manifests, models


class ModelDir:
    def __init__(self, root: Path):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)

    def add(self, name, sections, onnx_model=None, labels=None, label_format="one_per_line"):
        changes = {}
        if labels is not None:
            changes = {"labels.file": "labels.txt", "labels.format": label_format}
        folder = manifests.write_model(self.root, name, manifests.variant(sections, changes))
        if onnx_model is not None:
            models.save(onnx_model, folder / sections["model"]["file"])
        if labels is not None:
            (folder / "labels.txt").write_text("\n".join(labels) + "\n")
        return folder
