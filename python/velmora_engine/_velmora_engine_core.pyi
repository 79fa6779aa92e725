from typing import Callable, Optional, Sequence, Union

ProgressCallback = Callable[[int, int, str], object]

class VelmoraEngineError(Exception): ...

class BBox:
    @property
    def x_min(self) -> float: ...
    @property
    def y_min(self) -> float: ...
    @property
    def x_max(self) -> float: ...
    @property
    def y_max(self) -> float: ...
    def to_pixels(self, width: int, height: int) -> tuple[int, int, int, int]: ...

class Detection:
    @property
    def label(self) -> str: ...
    @property
    def label_id(self) -> int: ...
    @property
    def confidence(self) -> float: ...
    @property
    def bbox(self) -> BBox: ...

class DetectResult:
    @property
    def model_id(self) -> str: ...
    @property
    def image_size(self) -> tuple[int, int]: ...
    @property
    def processing_time_ms(self) -> float: ...
    @property
    def detections(self) -> list[Detection]: ...

class Classification:
    @property
    def label(self) -> str: ...
    @property
    def label_id(self) -> int: ...
    @property
    def confidence(self) -> float: ...

class ClassifyResult:
    @property
    def model_id(self) -> str: ...
    @property
    def image_size(self) -> tuple[int, int]: ...
    @property
    def processing_time_ms(self) -> float: ...
    @property
    def classifications(self) -> list[Classification]: ...

class PipelineDetection:
    @property
    def detection(self) -> Detection: ...
    @property
    def classification(self) -> Optional[Classification]: ...

class PipelineResult:
    @property
    def pipeline_id(self) -> str: ...
    @property
    def image_size(self) -> tuple[int, int]: ...
    @property
    def processing_time_ms(self) -> float: ...
    @property
    def detections(self) -> list[PipelineDetection]: ...

class AudioClass:
    @property
    def class_idx(self) -> int: ...
    @property
    def label(self) -> Optional[str]: ...
    @property
    def probability(self) -> float: ...

class AudioSegment:
    @property
    def start_time_s(self) -> float: ...
    @property
    def end_time_s(self) -> float: ...
    @property
    def confidence(self) -> float: ...
    @property
    def classes(self) -> list[AudioClass]: ...

class AudioResult:
    @property
    def model_id(self) -> str: ...
    @property
    def duration_s(self) -> float: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def window_s(self) -> float: ...
    @property
    def stride_s(self) -> float: ...
    @property
    def processing_time_ms(self) -> float: ...
    @property
    def segments(self) -> list[AudioSegment]: ...
    # The recording's own rate, channels and length (sample_rate and duration_s are the model's).
    @property
    def recording_sample_rate(self) -> int: ...
    @property
    def recording_channels(self) -> int: ...
    @property
    def recording_duration_s(self) -> float: ...

class ModelInfo:
    @property
    def id(self) -> str: ...
    @property
    def model_type(self) -> str: ...
    @property
    def default(self) -> bool: ...
    @property
    def version(self) -> Optional[str]: ...
    @property
    def description(self) -> Optional[str]: ...
    @property
    def onnx_sha256(self) -> Optional[str]: ...
    @property
    def onnx_size_bytes(self) -> Optional[int]: ...

class PyEngine:
    @staticmethod
    def batch_tasks() -> tuple[str, ...]: ...  # ("detect", "classify", "pipeline", "audio")
    def __new__(
        cls,
        device: str,
        model_dir: str,
        *,
        intra_op_threads: Optional[int] = None,
        precision: Optional[str] = None,
        sessions: int = 1,
    ) -> "PyEngine": ...
    @property
    def intra_op_threads(self) -> int: ...
    @property
    def precision(self) -> str: ...
    @property
    def sessions(self) -> int: ...
    def detect(
        self,
        paths: Sequence[str],
        model: str,
        threshold: Optional[float] = None,
        max_detections: Optional[int] = None,
        progress_callback: Optional[ProgressCallback] = None,
    ) -> list[DetectResult]: ...
    def classify(
        self,
        paths: Sequence[str],
        model: str,
        top_k: Optional[int] = None,
        progress_callback: Optional[ProgressCallback] = None,
    ) -> list[ClassifyResult]: ...
    def detect_audio(
        self,
        paths: Sequence[str],
        model: str,
        threshold: Optional[float] = None,
        stride_s: Optional[float] = None,
        segment_duration_s: Optional[float] = None,
        progress_callback: Optional[ProgressCallback] = None,
    ) -> list[AudioResult]: ...
    def pipeline(
        self,
        paths: Sequence[str],
        detector: str,
        classifier: str,
        threshold: Optional[float] = None,
        top_k: Optional[int] = None,
        progress_callback: Optional[ProgressCallback] = None,
    ) -> list[PipelineResult]: ...
    def process_frames(
        self,
        task: str,  # "detect", "classify" or "pipeline"
        frames: Sequence[object],  # H x W x 3 uint8 arrays, or (buffer, width, height[, stride]) tuples
        model: str,
        classifier: Optional[str] = None,
        threshold: Optional[float] = None,
        top_k: Optional[int] = None,
        max_detections: Optional[int] = None,
        classify_only: Optional[Sequence[str]] = None,
        classify_except: Optional[Sequence[str]] = None,
        classification_threshold: Optional[float] = None,
    ) -> list[Union[DetectResult, ClassifyResult, PipelineResult]]: ...
    def _process_file(
        self,
        task: str,
        path: str,
        model: str,
        classifier: Optional[str] = None,
        threshold: Optional[float] = None,
        top_k: Optional[int] = None,
        max_detections: Optional[int] = None,
        stride_s: Optional[float] = None,
        segment_duration_s: Optional[float] = None,
        classify_only: Optional[Sequence[str]] = None,
        classify_except: Optional[Sequence[str]] = None,
        classification_threshold: Optional[float] = None,
        exif_orientation: Optional[str] = None,  # "apply" or "ignore" (the default)
    ) -> Union[DetectResult, ClassifyResult, PipelineResult, AudioResult]: ...
    def _process_files(
        self,
        task: str,
        paths: Sequence[str],
        model: str,
        classifier: Optional[str] = None,
        threshold: Optional[float] = None,
        top_k: Optional[int] = None,
        capture_times: bool = False,
        encode: Optional[tuple[str, str, Optional[float]]] = None,
        results: bool = True,
        max_detections: Optional[int] = None,
        stride_s: Optional[float] = None,
        segment_duration_s: Optional[float] = None,
        classify_only: Optional[Sequence[str]] = None,
        classify_except: Optional[Sequence[str]] = None,
        classification_threshold: Optional[float] = None,
        exif_orientation: Optional[str] = None,
    ) -> list[tuple]: ...  # (result, capture time, failure, retry[, text, labels]) a file
    def _model_input(
        self, model: str, path: str, exif_orientation: Optional[str] = None
    ) -> tuple[bytes, tuple[int, ...]]: ...  # the float32 tensor a run feeds the network, and its shape
    def _session_use(self, model: str) -> list[tuple[int, int]]: ...  # (runs, most at once) a session
    def hash_file(self, path: str) -> str: ...
    def day_night(self, path: str) -> dict[str, object]: ...
    def verify_model(self, model_id: str) -> dict[str, object]: ...
    def list_models(self) -> list[ModelInfo]: ...
    def model_info(self, model_id: str) -> ModelInfo: ...
    def active_device(self) -> str: ...

VisualResult = Union[DetectResult, ClassifyResult, PipelineResult]

def hash_file(path: str) -> str: ...
def day_night(path: str) -> dict[str, object]: ...
def capture_metadata(path: str) -> dict[str, Optional[object]]: ...
def verify_model(model_dir: str, model_id: str) -> dict[str, object]: ...
def summarize(results: Sequence[DetectResult]) -> dict[str, object]: ...
def visualize(
    items: Sequence[tuple[str, VisualResult]], output_dir: Optional[str] = None, show_labels: bool = False
) -> list[bytes]: ...
def visualize_audio(
    engine: PyEngine,
    items: Sequence[tuple[str, AudioResult]],
    output_dir: Optional[str] = None,
    smooth: bool = False,
    show_windows: bool = False,
    show_ranges: bool = True,
    named: bool = False,
) -> list[list[Union[bytes, tuple[str, bytes]]]]: ...  # with named, (name, bytes) each
def export_results(
    items: Sequence[tuple[str, Union[DetectResult, PipelineResult]]],
    format: str,
    output: Optional[str] = None,
    model_id: Optional[str] = None,
) -> str: ...
def _keep_confident(
    result: Union[DetectResult, PipelineResult], threshold: float
) -> Union[DetectResult, PipelineResult]: ...
def _render_review(
    path: str, result: VisualResult, threshold: float, exif_orientation: Optional[str] = None
) -> bytes: ...
def _render_thumbnail(
    path: str,
    marks: Sequence[tuple[str, float, float, float, float, float]],
    max_side: int = 320,
    crop: Optional[tuple[float, float, float, float]] = None,
    margin: float = 0.1,
    show_labels: bool = True,
    dots: bool = False,
    exif_orientation: Optional[str] = None,
) -> bytes: ...
def _render_audio_thumbnail(
    engine: PyEngine,
    path: str,
    model_id: str,
    marks: Sequence[tuple[float, float, float]],
    start_s: float,
    end_s: float,
    width: int = 320,
    height: int = 128,
) -> bytes: ...
def _emit_test_warn(msg: str) -> None: ...
def _invoke_test_progress_callback(cb: object, n: int) -> None: ...
def _encode_record(
    format: str,
    result: object,
    precision: Optional[str] = "review",
    class_threshold: Optional[float] = None,
    datetime: Optional[str] = None,
) -> tuple[str, list[tuple[str, str, str]]]: ...
def _csv_header(task: str) -> str: ...
def _csv_field(text: str) -> str: ...
def _csv_rows(file: str, rows: str, placed: Optional[str] = None) -> str: ...
