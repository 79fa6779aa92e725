"""The trained detector of the tests (a YOLOv8n from the nudenet wheel, fetched by
scripts/fetch_trained_models.sh into build/trained/) and an independent reference of its decoding."""

import os
from pathlib import Path

import numpy as np

from support import manifests

ROOT = Path(os.environ.get("VELMORA_TRAINED_DIR", Path(__file__).resolve().parents[2] / "build" / "trained"))
MODEL = ROOT / "nudenet" / "320n.onnx"
PHOTO = ROOT / "astronaut.png"  # 512 x 512, one face
SIZE = 320
LABELS = [
    "FEMALE_GENITALIA_COVERED",
    "FACE_FEMALE",
    "BUTTOCKS_EXPOSED",
    "FEMALE_BREAST_EXPOSED",
    "FEMALE_GENITALIA_EXPOSED",
    "MALE_BREAST_EXPOSED",
    "ANUS_EXPOSED",
    "FEET_EXPOSED",
    "BELLY_COVERED",
    "FEET_COVERED",
    "ARMPITS_COVERED",
    "ARMPITS_EXPOSED",
    "FACE_MALE",
    "BELLY_EXPOSED",
    "MALE_GENITALIA_EXPOSED",
    "ANUS_COVERED",
    "FEMALE_BREAST_COVERED",
    "BUTTOCKS_COVERED",
]

MANIFEST = {
    "model": {"id": "yolov8n", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "letterbox", "input_size": [SIZE, SIZE], "layout": "nchw", "normalization": "unit"},
    "inference": {"strategy": "single"},
    "postprocessing": {"method": "yolov8"},
    "labels": {"file": "labels.txt", "format": "one_per_line"},
}


def available() -> bool:
    return MODEL.is_file() and PHOTO.is_file()


def install(model_dir: Path, name: str = "yolov8n") -> Path:
    """Writes the trained detector into `model_dir` as model `name` (the network hard-linked or copied)."""
    folder = manifests.write_model(model_dir, name, manifests.variant(MANIFEST, {"model.id": name}))
    target = folder / "model.onnx"
    if not target.exists():
        try:
            os.link(MODEL, target)
        except OSError:
            target.write_bytes(MODEL.read_bytes())
    (folder / "labels.txt").write_text("\n".join(LABELS) + "\n")
    return folder


def square_photo(path: Path) -> Path:
    """The photograph scaled to the model's input size, so that letterboxing leaves it as it is."""
    from PIL import Image

    Image.open(PHOTO).convert("RGB").resize((SIZE, SIZE), Image.BILINEAR).save(path)
    return path


def calibration_pictures(folder: Path, count: int = 12) -> list[Path]:
    """`count` pictures made from the photograph as a season's pictures differ from one another:
    crops of several sizes and places, some scaled down, every other one mirrored; JPEG and PNG."""
    from PIL import Image, ImageOps

    folder.mkdir(parents=True, exist_ok=True)
    photo = Image.open(PHOTO).convert("RGB")
    width, height = photo.size
    made = []
    for i in range(count):
        side = (1.0, 0.8, 0.65, 0.5)[i % 4]
        w, h = int(width * side), int(height * (side if i % 3 else min(1.0, side + 0.2)))
        left, top = (width - w) * (i % 5) // 4, (height - h) * (i % 3) // 2
        picture = photo.crop((left, top, left + w, top + h))
        if i % 3 == 2:
            picture = picture.resize((max(1, w * 2 // 3), max(1, h * 2 // 3)), Image.BILINEAR)
        if i % 2:
            picture = ImageOps.mirror(picture)
        path = folder / (f"cal{i:02d}.png" if i % 5 == 4 else f"cal{i:02d}.jpg")
        picture.save(path, **({} if path.suffix == ".png" else {"quality": 90}))
        made.append(path)
    return made


def reference(pixels: np.ndarray, threshold: float, iou: float = 0.45):
    """Detections of an H x W x 3 uint8 picture of the model's input size, decoded in numpy from a
    plain ONNX Runtime run: [(label_id, confidence, (x1, y1, x2, y2) as fractions)], best first."""
    import onnxruntime

    session = onnxruntime.InferenceSession(str(MODEL), providers=["CPUExecutionProvider"])
    tensor = (pixels.astype(np.float32) / np.float32(255)).transpose(2, 0, 1)[None]
    [out] = session.run(None, {session.get_inputs()[0].name: tensor})
    fields = out[0]
    scores = fields[4:]
    best, classes = scores.max(axis=0), scores.argmax(axis=0)
    keep = np.nonzero(best >= threshold)[0]
    keep = keep[np.argsort(-best[keep], kind="stable")]
    cx, cy, w, h = fields[:4]
    boxes = np.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], axis=1) / np.float32(SIZE)
    boxes = np.clip(boxes, 0, 1)
    kept = []
    for i in keep:
        if all(classes[j] != classes[i] or _iou(boxes[i], boxes[j]) < iou for j in kept):
            kept.append(i)
    return [(int(classes[i]), float(best[i]), tuple(float(v) for v in boxes[i])) for i in kept]


def _iou(a, b):
    inter = max(0.0, min(a[2], b[2]) - max(a[0], b[0])) * max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0
