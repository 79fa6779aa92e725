"""Sound events: the merging rule on a table of window patterns, and the same patterns found end to
end by `audio` with a real raw-audio classifier on a generated recording."""

import json

import numpy as np
import pytest
from test_cli import cli

from support import audio
from support.fixtures import ModelDir
from support.manifests import raw_audio
from velmora_engine.sound_events import sound_events


def w(start, end, *classes):
    """A window with its classes best first, each (label, confidence); the label is the class's key."""
    return (start, end, [(label, label, confidence) for label, confidence in classes])


def ev(start, end, label, windows, top, mean=None):
    return (start, end, label, top, top if mean is None else mean, tuple(windows))


# (windows, gap_s, threshold, the events: start, end, class, windows, highest, mean confidence)
PATTERNS = {
    "one call over overlapping windows": (
        [w(0, 3, ("frog", 0.6)), w(1, 4, ("frog", 0.9)), w(2, 5, ("frog", 0.75))],
        0.0,
        None,
        [ev(0, 5, "frog", [0, 1, 2], 0.9, 0.75)],
    ),
    "windows that touch join": (
        [w(0, 1, ("frog", 0.8)), w(1, 2, ("frog", 0.8))],
        0.0,
        None,
        [ev(0, 2, "frog", [0, 1], 0.8)],
    ),
    "two calls a short gap apart stay two without a gap": (
        [w(0, 1, ("frog", 0.8)), w(1.5, 2.5, ("frog", 0.6))],
        0.0,
        None,
        [ev(0, 1, "frog", [0], 0.8), ev(1.5, 2.5, "frog", [1], 0.6)],
    ),
    "two calls join within --event-gap": (
        [w(0, 1, ("frog", 0.8)), w(1.5, 2.5, ("frog", 0.6))],
        0.5,
        None,
        [ev(0, 2.5, "frog", [0, 1], 0.8, 0.7)],
    ),
    "but not beyond it": (
        [w(0, 1, ("frog", 0.8)), w(1.5, 2.5, ("frog", 0.6))],
        0.49,
        None,
        [ev(0, 1, "frog", [0], 0.8), ev(1.5, 2.5, "frog", [1], 0.6)],
    ),
    "a call at the recording's end ends with it": (
        [w(0, 3, ("frog", 0.2)), w(6, 9, ("frog", 0.7)), w(7, 9.5, ("frog", 0.9))],
        0.0,
        0.5,
        [ev(6, 9.5, "frog", [1, 2], 0.9, 0.8)],
    ),
    "overlapping classes make overlapping events": (
        [w(0, 2, ("frog", 0.5), ("owl", 0.4)), w(1, 3, ("owl", 0.6), ("frog", 0.35)), w(2, 4, ("owl", 0.7))],
        0.0,
        0.3,
        [ev(0, 3, "frog", [0, 1], 0.5, 0.425), ev(0, 4, "owl", [0, 1, 2], 0.7, 0.5666666666666667)],
    ),
    "without a threshold a window counts for its best class only": (
        [w(0, 2, ("frog", 0.5), ("owl", 0.4)), w(1, 3, ("owl", 0.6), ("frog", 0.35))],
        0.0,
        None,
        [ev(0, 2, "frog", [0], 0.5), ev(1, 3, "owl", [1], 0.6)],
    ),
    "a class that flickers between windows keeps one event where its windows overlap": (
        [w(0, 3, ("frog", 0.9)), w(1, 4, ("owl", 0.8)), w(2, 5, ("frog", 0.7)), w(6, 9, ("owl", 0.6))],
        0.0,
        None,
        [ev(0, 5, "frog", [0, 2], 0.9, 0.8), ev(1, 4, "owl", [1], 0.8), ev(6, 9, "owl", [3], 0.6)],
    ),
    "nothing above the threshold, no events": ([w(0, 1, ("frog", 0.2))], 0.0, 0.5, []),
}


@pytest.mark.parametrize("windows, gap_s, threshold, expected", PATTERNS.values(), ids=PATTERNS.keys())
def test_window_patterns_make_the_events_expected(windows, gap_s, threshold, expected):
    events = sound_events(windows, gap_s, threshold)
    got = [(e.start_s, e.end_s, e.key, e.windows) for e in events]
    assert got == [(start, end, key, windows) for start, end, key, _, _, windows in expected]
    confidences = [c for e in events for c in (e.max_confidence, e.mean_confidence)]
    assert confidences == pytest.approx([c for e in expected for c in e[3:5]])


@pytest.mark.parametrize("gap_s", [-1.0, float("nan")])
def test_a_gap_below_zero_is_refused(gap_s):
    with pytest.raises(ValueError, match="at least 0 seconds"):
        sound_events([w(0, 1, ("frog", 0.9))], gap_s)


# End to end: 1 s windows every second at 16 kHz; a class per sign of the window's mean sample
# (frog above 0, owl below), both near 1/2 on silence. Frog calls at 1-3 s and 4-5 s, an owl from
# 8 s to the end (9.5 s; the last window padded with silence).
RATE = 16000
CALLS = [(1.0, 3.0, 0.5), (4.0, 5.0, 0.5), (8.0, 9.5, -0.5)]


@pytest.fixture(scope="module")
def night(tmp_path_factory):
    root = tmp_path_factory.mktemp("night")
    models = ModelDir(root / "models")
    manifest = raw_audio(RATE, RATE, 1.0)
    models.add("calls", manifest, audio.raw_classifier(RATE, [[20.0, -20.0], [0, 0], [0, 0]]), labels=["frog", "owl"])
    signal = np.zeros(int(9.5 * RATE), np.float32)
    for start, end, level in CALLS:
        signal[int(start * RATE) : int(end * RATE)] = level
    (root / "sound").mkdir()
    audio.write_wav(root / "sound" / "night.wav", audio.to_int16(signal), RATE)
    return root


@pytest.mark.parametrize(
    "extra, expected",
    [
        ([], [(1.0, 3.0, "frog", [1, 2]), (4.0, 5.0, "frog", [4]), (8.0, 9.5, "owl", [8, 9])]),
        (["--event-gap", "1"], [(1.0, 5.0, "frog", [1, 2, 4]), (8.0, 9.5, "owl", [8, 9])]),
    ],
    ids=["touching windows", "with a gap of 1 s"],
)
def test_audio_finds_the_calls_as_events(night, tmp_path, extra, expected):
    output = tmp_path / "night.json"
    cli(
        "audio", "--models", night / "models", "--model", "calls", "sound", "--threshold", "0.9",
        "--output", output, "--quiet", *extra, cwd=night, check_code=0,
    )  # fmt: skip
    document = json.loads(output.read_text(encoding="utf-8"))
    (recording,) = document["recordings"]
    got = [(e["start_s"], e["end_s"], e["label"], e["windows"]) for e in recording["events"]]
    assert got == expected
    assert len(recording["segments"]) == 10  # every window, as the classifier reports them
    assert all(e["max_confidence"] >= e["mean_confidence"] >= 0.9 for e in recording["events"])
    assert document["info"]["sound_events"] == {"gap_s": float(extra[1]) if extra else 0.0, "threshold": 0.9}


@pytest.mark.parametrize(
    "run_extra, convert_extra, expected, gap",
    [
        (
            ["--windows"],
            ["--events", "--event-threshold", "0.9"],
            [(1.0, 3.0, "frog", [1, 2]), (4.0, 5.0, "frog", [4]), (8.0, 9.5, "owl", [8, 9])],
            0.0,
        ),
        ([], ["--events", "1"], [(1.0, 5.0, "frog", [1, 2, 4]), (8.0, 9.5, "owl", [8, 9])], 1.0),
        (["--event-gap", "1"], [], [(1.0, 5.0, "frog", [1, 2, 4]), (8.0, 9.5, "owl", [8, 9])], 1.0),
        ([], ["--windows"], None, None),
    ],
    ids=["events from a document of windows", "events formed again", "the document's own", "windows alone"],
)
def test_convert_writes_the_events_or_windows_asked_for(night, tmp_path, run_extra, convert_extra, expected, gap):
    source, output = tmp_path / "night.json", tmp_path / "converted.json"
    cli(
        "audio", "--models", night / "models", "--model", "calls", "sound", "--threshold", "0.9",
        "--output", source, "--quiet", *run_extra, cwd=night, check_code=0,
    )  # fmt: skip
    cli("convert", source, "--format", "json", "--output", output, *convert_extra, cwd=night, check_code=0)
    document = json.loads(output.read_text(encoding="utf-8"))
    (recording,) = document["recordings"]
    assert len(recording["segments"]) == 10
    if expected is None:
        assert "events" not in recording and document["info"].get("sound_events") is None
    else:
        assert [(e["start_s"], e["end_s"], e["label"], e["windows"]) for e in recording["events"]] == expected
        assert document["info"]["sound_events"] == {"gap_s": gap, "threshold": 0.9}


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--event-threshold", "0.5"], "--event-threshold forms the events of --events again; give --events with it"),
        (["--events", "--event-threshold", "2"], "--event-threshold must be between 0 and 1, got 2.0"),
        (["--events=-1"], "--events: the gap must be a number of seconds of at least 0, got -1.0"),
        (["--raven-per-recording"], "--raven-per-recording is for --format raven, not json"),
    ],
)
def test_convert_refuses_sound_options_that_do_not_fit(night, tmp_path, extra, message):
    source = tmp_path / "night.json"
    cli(
        "audio", "--models", night / "models", "--model", "calls", "sound", "--output", source, "--quiet",
        cwd=night, check_code=0,
    )  # fmt: skip
    run = cli("convert", source, "--format", "json", "--output", tmp_path / "out.json", *extra, cwd=night)
    assert run.returncode == 2 and message in run.stderr, run.stderr
