"""The plain Python detection pipeline users would write: Pillow open, convert and resize with
BILINEAR, numpy letterbox and normalisation, onnxruntime, numpy decoding with class-wise NMS.

Run as a script it times itself over the given pictures and prints milliseconds per picture, one
line per repetition (used to measure it with a tuned allocator in a separate process).
"""

import sys
import time

import numpy as np
import onnxruntime as ort
from PIL import Image


class PythonDetector:
    def __init__(self, model_path, size=640, threshold=0.2, iou=0.45):
        options = ort.SessionOptions()
        self.session = ort.InferenceSession(model_path, options, providers=["CPUExecutionProvider"])
        self.input = self.session.get_inputs()[0].name
        self.size, self.threshold, self.iou = size, threshold, iou

    def preprocess(self, path):
        image = Image.open(path).convert("RGB")
        w, h = image.size
        scale = min(self.size / w, self.size / h)
        nw, nh = max(1, round(w * scale)), max(1, round(h * scale))
        resized = np.asarray(image.resize((nw, nh), Image.BILINEAR), dtype=np.float32) / 255.0
        canvas = np.zeros((self.size, self.size, 3), np.float32)
        top, left = (self.size - nh + 1) // 2, (self.size - nw) // 2
        canvas[top : top + nh, left : left + nw] = resized
        return canvas.transpose(2, 0, 1)[None], (w, h, scale, left, top)

    def decode(self, output, meta):
        w, h, scale, left, top = meta
        pred = output[0]
        scores = pred[:, 4:5] * pred[:, 5:]
        cls = scores.argmax(1)
        conf = scores[np.arange(len(cls)), cls]
        keep = conf >= self.threshold
        pred, cls, conf = pred[keep], cls[keep], conf[keep]
        boxes = np.stack(
            [
                pred[:, 0] - pred[:, 2] / 2,
                pred[:, 1] - pred[:, 3] / 2,
                pred[:, 0] + pred[:, 2] / 2,
                pred[:, 1] + pred[:, 3] / 2,
            ],
            1,
        )
        boxes[:, [0, 2]] = np.clip((boxes[:, [0, 2]] - left) / scale / w, 0, 1)
        boxes[:, [1, 3]] = np.clip((boxes[:, [1, 3]] - top) / scale / h, 0, 1)
        order = np.argsort(-conf, kind="stable")
        kept = []
        for i in order:
            b = boxes[i]
            suppressed = False
            for j in kept:
                if cls[j] != cls[i]:
                    continue
                o = boxes[j]
                iw = max(0.0, min(b[2], o[2]) - max(b[0], o[0]))
                ih = max(0.0, min(b[3], o[3]) - max(b[1], o[1]))
                inter = iw * ih
                union = (b[2] - b[0]) * (b[3] - b[1]) + (o[2] - o[0]) * (o[3] - o[1]) - inter
                if union > 0 and inter / union >= self.iou:
                    suppressed = True
                    break
            if not suppressed:
                kept.append(i)
        return [(int(cls[i]), float(conf[i]), boxes[i].tolist()) for i in kept]

    def detect(self, path):
        tensor, meta = self.preprocess(path)
        output = self.session.run(None, {self.input: tensor})[0]
        return self.decode(output, meta)


if __name__ == "__main__":
    model, reps, pictures = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    detector = PythonDetector(model)
    detector.detect(pictures[0])
    for _ in range(reps):
        start = time.perf_counter()
        for p in pictures:
            detector.detect(p)
        print((time.perf_counter() - start) * 1000 / len(pictures), flush=True)
