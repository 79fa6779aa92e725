"""The batch tasks, a row each: the Python twin of the binding's table of batch tasks
(`binding/batch_tasks.hpp`, whose names `PyEngine.batch_tasks()` gives in the same order).

A row says what the task reads (its medium: the files' extensions and first bytes), which options
it takes, the command that runs it, its default format, whether its files' capture times are read,
how its drawings are named, and the kind of record it gives. Every rule of the package that
depends on the task reads its row; a new batch task is the binding's row, a row here (with its
command's help), and its tests.

The ground floor of the package: it imports nothing of it.
"""

from typing import NamedTuple, Optional


class Medium(NamedTuple):
    name: str
    extensions: tuple[str, ...]  # of the files taken from a folder (any case)
    # The first bytes of the formats read, as (offset, bytes) pairs: a file given by name under
    # another extension is taken when it holds one of them, as the engine decodes by content.
    signatures: tuple[tuple[tuple[int, bytes], ...], ...]
    probe_extension: str  # of the file that cannot exist by which a run asks whether its models fit


PICTURES = Medium("pictures", (".jpg", ".jpeg", ".png"), (((0, b"\xff\xd8\xff"),), ((0, b"\x89PNG\r\n\x1a\n"),)), "jpg")
# Recordings: WAV (the engine's own reader) and what libsndfile reads for it: FLAC, Ogg Vorbis and
# Opus, MP3 (an ID3 tag or an MPEG frame's sync bytes first), AIFF and AIFF-C, RF64.
RECORDINGS = Medium(
    "recordings",
    (".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc", ".rf64"),
    (
        ((0, b"RIFF"), (8, b"WAVE")),
        ((0, b"fLaC"),),
        ((0, b"OggS"),),
        ((0, b"ID3"),),
        *(((0, bytes([0xFF, second])),) for second in (0xFB, 0xFA, 0xF3, 0xF2, 0xE3, 0xE2)),
        ((0, b"FORM"), (8, b"AIFF")),
        ((0, b"FORM"), (8, b"AIFC")),
        ((0, b"RF64"), (8, b"WAVE")),
    ),
    "wav",
)
# Videos, read through PyAV (the `video` extra): MP4 and MOV (an ISO box "ftyp" at byte 4), AVI
# (RIFF "AVI "), Matroska and WebM (the EBML magic).
VIDEOS = Medium(
    "videos",
    (".mp4", ".mov", ".avi", ".mkv", ".m4v"),
    (((4, b"ftyp"),), ((0, b"RIFF"), (8, b"AVI ")), ((0, b"\x1a\x45\xdf\xa3"),)),
    "mp4",
)
# A run's video settings when none are given (those of the runs made before videos were read).
DEFAULT_VIDEO_SETTINGS = {"every_s": 1.0, "every_frame": None, "max_frames": None, "keep_partial": False}
VIDEO_EXTRA_HINT = "videos need the video extra: pip install 'velmora_engine[video]'"

# The options a task takes. On the engine's file calls: "threshold" (the lowest confidence kept; a
# classification's threshold is applied by the documents' writers instead), "crops" (which
# detections' crops the classifier gets), "exif_orientation". On the command line too: "classifier"
# (--classifier, which turns the command into its `with_classifier` task), "top_k" (--top-k),
# "deployments" (--deployment-depth and --event-gap: the pictures' deployments and events),
# "sound_events" (--events or --windows, --event-gap, --raven-per-recording: the recordings' sound events).
OPTIONS = frozenset({"threshold", "crops", "exif_orientation", "classifier", "top_k", "deployments", "sound_events"})


class Task(NamedTuple):
    name: str  # the engine's
    command: str  # the command that runs it: its own, or the one it is a variant of
    help: str  # of its command, when it is its own
    examples: tuple[str, ...]  # its command's lines after the program's name, shown by --help
    medium: Medium
    options: frozenset
    threshold_default: Optional[float]  # --threshold's default (None: the model's manifest)
    threshold_help: str
    default_format: str
    capture_times: bool  # whether its records carry the files' capture times
    # How a file's drawings are named below --output-dir: "picture", one "{stem}_viz.{ext}"; "layers",
    # one "{stem}_{layer}.png" per layer, under the name the engine gives it.
    drawing: str
    record: str  # the kind of record it gives: the "type" of its results as plain data
    with_classifier: Optional[str] = None  # the task its command runs when given --classifier
    videos: bool = False  # whether it reads videos too (their sampled frames, a record per video)


_PICTURE_THRESHOLD = "lowest confidence kept (default 0.005, low enough to threshold later)"

TASKS = {
    t.name: t
    for t in [
        Task(
            "detect",
            "detect",
            "detect animals, people and vehicles in pictures",
            (
                "detect --models /data/models --model wildlife /data/season2026 --output season2026.json",
                "detect --models /data/models --model wildlife --classifier species /data/season2026 \\\n"
                "    --format csv --output season2026.csv",
            ),
            PICTURES,
            frozenset({"threshold", "exif_orientation", "classifier", "deployments"}),
            0.005,
            _PICTURE_THRESHOLD,
            "megadet",
            True,
            "picture",
            "detect",
            with_classifier="pipeline",
            videos=True,
        ),
        Task(
            "classify",
            "classify",
            "classify whole pictures",
            ("classify --models /data/models --model species /data/crops --output crops.json",),
            PICTURES,
            frozenset({"exif_orientation", "top_k", "deployments"}),
            0.005,
            "lowest class probability kept (default 0.005)",
            "megadet",
            True,
            "picture",
            "classify",
        ),
        Task(
            "pipeline",
            "detect",
            "detect animals, people and vehicles in pictures, and classify the crops of the animals",
            (),
            PICTURES,
            frozenset({"threshold", "crops", "exif_orientation", "classifier", "deployments"}),
            0.005,
            _PICTURE_THRESHOLD,
            "megadet",
            True,
            "picture",
            "pipeline",
            videos=True,
        ),
        Task(
            "audio",
            "audio",
            "detect sounds in WAV recordings",
            ("audio --models /data/models --model frogs /data/recordings --output frogs.json",),
            RECORDINGS,
            frozenset({"threshold", "sound_events"}),
            None,
            "lowest segment confidence kept (default: the model's manifest)",
            "json",
            False,
            "layers",
            "audio",
        ),
    ]
}


def commands() -> list[Task]:
    """The tasks that have a command of their own, in the table's order."""
    return [t for t in TASKS.values() if t.command == t.name]


def of_command(command: str) -> list[Task]:
    """The tasks that a command runs: its own and its variants."""
    return [t for t in TASKS.values() if t.command == command]


def task_of(name: str) -> Task:
    """The row of a task by name; a name that no row has (a store's or a caller's) is read as a task
    on pictures, as it always was."""
    return (TASKS.get(name) if isinstance(name, str) else None) or TASKS["detect"]
