"""Recordings in the formats recorders write: one stereo night written as WAV and, by FFmpeg's
encoders (PyAV), as FLAC of 16 and 24 bits, AIFF, MP3 and Ogg Opus, and through soundfile as Ogg
Vorbis (libvorbis) and RF64, decoded by the
engine (its own WAV reader, libsndfile for the rest) and run end to end by `audio` over a folder.
Lossless copies give the WAV's results exactly; lossy ones the same events, each window's
confidence within 0.02 of the WAV's."""

import json
import threading

import av
import numpy as np
import pytest
import soundfile
from test_cli import cli

from support import audio
from support.fixtures import ModelDir
from support.manifests import SMALL_MEL_DETECTOR, raw_audio
from velmora_engine import VelmoraEngineError

RATE = 48000
MODEL_RATE = 16000  # the model's: every format goes through the same resampling
SECONDS = 8.0
CALLS = [(2.1, 2.9), (5.1, 6.4)]  # 1 kHz calls, inside windows 2-3 s and 5-6.5 s
EVENTS = [(2.0, 3.0, "call"), (5.0, 6.5, "call")]
LOSSY_TOLERANCE = 0.02


def night_signal():
    """[frames, 2] floats: quiet noise, calls at amplitude 0.4 on the left and half that on the right."""
    t = np.arange(int(SECONDS * RATE)) / RATE
    mono = 0.003 * np.random.default_rng(7).standard_normal(t.size)
    for start, end in CALLS:
        inside = (t >= start) & (t < end)
        mono[inside] += 0.4 * np.sin(2 * np.pi * 1000 * t[inside])
    return np.stack([mono, 0.5 * mono], axis=1)


def encode(path, container, codec, samples, sample_format, **options):
    """Writes samples ([frames, channels], in the sample format's dtype) with FFmpeg's encoder."""
    planar = sample_format.endswith("p")
    with av.open(str(path), "w", format=container) as output:
        stream = output.add_stream(codec, rate=RATE, layout="stereo")
        stream.codec_context.format = sample_format
        if options:
            stream.codec_context.options = {k: str(v) for k, v in options.items()}
        frame = av.AudioFrame.from_ndarray(
            np.ascontiguousarray(samples.T if planar else samples.reshape(1, -1)), format=sample_format, layout="stereo"
        )
        frame.rate = RATE
        for packet in stream.encode(frame):
            output.mux(packet)
        for packet in stream.encode(None):
            output.mux(packet)


# name: (file, the WAV it must equal exactly or None for a lossy one, how it is written)
FORMATS = {
    "WAV 16-bit": ("night16.wav", None, None),
    "WAV 24-bit": ("night24.wav", None, None),
    "FLAC 16-bit": ("night16.flac", "night16.wav", ("flac", "flac", "int16", "s16", {})),
    "FLAC 24-bit": ("night24.flac", "night24.wav", ("flac", "flac", "int24", "s32", {"bits_per_raw_sample": 24})),
    "AIFF 16-bit": ("night16.aiff", "night16.wav", ("aiff", "pcm_s16be", "int16", "s16", {})),
    "MP3": ("night.mp3", None, ("mp3", "libmp3lame", "float", "fltp", {"b": "192k"})),
    "Ogg Vorbis": ("night.ogg", None, "libvorbis"),
    "RF64 24-bit": ("night24.rf64", "night24.wav", "rf64"),
    "Ogg Opus": ("night.opus", None, ("ogg", "libopus", "float", "flt", {"b": "128k"})),
}


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    root = tmp_path_factory.mktemp("formats")
    models = ModelDir(root / "models")
    # 0.5 s windows every 0.5 s; "call" scores 4 x the window's peak-to-peak amplitude, "quiet" 0.
    manifest = raw_audio(MODEL_RATE, MODEL_RATE // 2, 0.5)
    weights = [[0.0, 0.0], [4.0, 0.0], [-4.0, 0.0]]
    models.add("calls", manifest, audio.raw_classifier(MODEL_RATE // 2, weights), labels=["call", "quiet"])
    models.add("mel", SMALL_MEL_DETECTOR, audio.mel_detector(32))
    signal = night_signal()
    samples = {
        "int16": audio.to_int16(signal),
        "int24": np.clip(np.round(signal * 8388607), -8388608, 8388607).astype(np.int32),
        "float": signal.astype(np.float32),
    }
    folder = root / "cards" / "site1"
    folder.mkdir(parents=True)
    audio.write_wav(folder / "night16.wav", samples["int16"], RATE)
    audio.write_wav(folder / "night24.wav", samples["int24"], RATE, bits=24)
    for name, _, written in FORMATS.values():
        if written is None:
            continue
        if written == "libvorbis":
            soundfile.write(folder / name, samples["float"], RATE, format="OGG", subtype="VORBIS")
            continue
        if written == "rf64":  # the WAV of recorders whose files pass 4 GiB
            soundfile.write(folder / name, samples["int24"] << 8, RATE, format="RF64", subtype="PCM_24")
            continue
        container, codec, kind, sample_format, options = written
        data = samples[kind] << 8 if kind == "int24" else samples[kind]  # 24 bits at the top of s32
        encode(folder / name, container, codec, data, sample_format, **options)
    return root


@pytest.fixture(scope="module")
def records(season):
    output = season / "night.json"
    run = cli(
        "audio", "--models", season / "models", "--model", "calls", "cards", "--threshold", "0.8",
        "--output", output, cwd=season,
    )  # fmt: skip
    assert run.returncode == 0, run.stdout + run.stderr
    document = json.loads(output.read_text(encoding="utf-8"))
    return {r["file"].rsplit("/", 1)[-1]: r for r in document["recordings"]}


def call_confidences(result):
    """Each window's probability of "call" (class 0) when it is the window's best class, else None."""
    return [s.classes[0].probability if s.classes[0].class_idx == 0 else None for s in result.segments]


@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_decodes_to_the_night(season, make_engine, fmt):
    name, reference, _ = FORMATS[fmt]
    site = season / "cards" / "site1"
    engine = make_engine(season / "models")
    got, wav = engine.detect_audio([str(site / name), str(site / "night16.wav")], "calls")
    assert (got.recording_sample_rate, got.recording_channels) == (RATE, 2)
    assert got.recording_duration_s == pytest.approx(SECONDS, abs=0.03)
    if reference is not None:
        # Lossless: every score of every window is the WAV's, bit for bit.
        (expected,) = engine.detect_audio([str(site / reference)], "calls")
        assert scores(got) == scores(expected) and len(scores(got)) == 16
        assert (got.duration_s, got.recording_duration_s) == (expected.duration_s, expected.recording_duration_s)
    else:
        a, b = call_confidences(got), call_confidences(wav)
        assert len(a) == len(b) == 16
        for x, y in zip(a, b):
            assert (x is None) == (y is None) and (x is None or abs(x - y) <= LOSSY_TOLERANCE), (a, b)


def test_audio_walks_every_format_and_finds_the_calls(records):
    assert sorted(records) == sorted(name for name, _, _ in FORMATS.values())
    for name, record in records.items():
        assert [(e["start_s"], e["end_s"], e["label"]) for e in record["events"]] == EVENTS, name
        assert (record["recording_sample_rate"], record["recording_channels"]) == (RATE, 2), name


def scores(result):
    return [(s.start_time_s, [(c.class_idx, c.probability) for c in s.classes]) for s in result.segments]


def with_flac_length(flac: bytes, frames: int) -> bytes:
    """The FLAC with its stream info's length (the low 36 bits of bytes 18-25) set to `frames`."""
    info = int.from_bytes(flac[18:26], "big")
    info = info - (info & (1 << 36) - 1) + frames
    return flac[:18] + info.to_bytes(8, "big") + flac[26:]


def test_damaged_files_are_failure_records_naming_the_format(season, tmp_path):
    cards = tmp_path / "cards"
    cards.mkdir()
    flac = (season / "cards" / "site1" / "night16.flac").read_bytes()
    (cards / "cut.flac").write_bytes(flac[: len(flac) // 3])  # a card pulled mid-write
    (cards / "noise.flac").write_bytes(b"fLaC" + bytes(range(256)) * 8)
    # Whole frames, but fewer than the stream info declares: the last ones never reached the card.
    (cards / "short.flac").write_bytes(with_flac_length(flac, 2 * int(RATE * SECONDS)))
    (cards / "fine.mp3").write_bytes((season / "cards" / "site1" / "night.mp3").read_bytes())
    aiff = (season / "cards" / "site1" / "night16.aiff").read_bytes()
    (cards / "cut.aiff").write_bytes(aiff[: len(aiff) // 3])
    (cards / "empty.ogg").write_bytes(b"")
    (cards / "notes.aiff").write_text("battery changed at 21:00")
    output = tmp_path / "out.json"
    cli(
        "audio", "--models", season / "models", "--model", "calls", "cards", "--output", output, "--quiet",
        cwd=tmp_path, check_code=0,
    )  # fmt: skip
    document = json.loads(output.read_text(encoding="utf-8"))
    failures = {r["file"]: r.get("failure") for r in document["recordings"]}
    assert failures.keys() == {
        "cut.flac", "noise.flac", "short.flac", "cut.aiff", "empty.ogg", "notes.aiff", "fine.mp3"
    }  # fmt: skip
    assert failures["cut.aiff"] == (
        f"Failed to decode audio: AIFF: the file ends after {len(aiff) // 3} of the {len(aiff)} bytes its header "
        "declares"
    )
    assert failures["fine.mp3"] is None
    assert failures["empty.ogg"] == "Failed to decode audio: the file is empty"
    assert failures["notes.aiff"] == (
        "Failed to decode audio: not a recording in a format the engine reads "
        "(WAV, FLAC, Ogg Vorbis, Ogg Opus, MP3, AIFF and RF64)"
    )
    assert failures["cut.flac"].startswith("Failed to decode audio: FLAC: ")
    assert failures["noise.flac"].startswith("Failed to decode audio: FLAC: ")
    frames = int(RATE * SECONDS)
    assert failures["short.flac"] == (
        f"Failed to decode audio: FLAC: the file ends after {frames} of the {2 * frames} frames its header declares"
    )


def test_the_engine_reads_a_recording_by_its_bytes_not_its_name(season, make_engine, tmp_path, warnings_of):
    # A FLAC file named .wav is read as the FLAC it is; an M4A file is refused by its format's name.
    site = season / "cards" / "site1"
    renamed = tmp_path / "night16.wav"
    renamed.write_bytes((site / "night16.flac").read_bytes())
    phone = tmp_path / "phone.m4a"
    phone.write_bytes(b"\0\0\0\x20ftypM4A " + bytes(64))
    engine = make_engine(season / "models")
    got, expected = engine.detect_audio([str(renamed), str(phone), str(site / "night16.wav")], "calls")
    assert scores(got) == scores(expected)
    assert warnings_of()[0] == (
        f"skipping {phone}: Failed to decode audio: M4A/MP4 audio is not a format the engine reads "
        "(it reads WAV, FLAC, Ogg Vorbis, Ogg Opus, MP3, AIFF and RF64)"
    )


def test_a_flac_recording_draws_the_wav_spectrogram(season, make_engine):
    # Drawing reloads the recording whole (not streamed): the same pictures from both.
    import velmora_engine

    site = season / "cards" / "site1"
    engine = make_engine(season / "models")
    paths = [str(site / "night24.flac"), str(site / "night24.wav")]
    results = engine.detect_audio(paths, "mel")
    flac, wav = velmora_engine.visualize_audio(engine._engine, list(zip(paths, results)))
    assert flac == wav and len(flac) == 4 and all(len(picture) > 1000 for picture in flac)


def test_a_flac_that_does_not_state_its_length_is_read_whole(season, make_engine, tmp_path):
    # A writer that cannot seek back (FFmpeg into a pipe) leaves the stream info's length at 0.
    site = season / "cards" / "site1"
    unknown = tmp_path / "streamed.flac"
    unknown.write_bytes(with_flac_length((site / "night16.flac").read_bytes(), 0))
    got, expected = make_engine(season / "models").detect_audio([str(unknown), str(site / "night16.wav")], "calls")
    assert scores(got) == scores(expected)


def test_damaged_files_read_beside_good_ones_leave_them_alone(season, make_engine, tmp_path):
    # Threads share an engine; a failed open must not touch a descriptor another thread's file now has.
    site = season / "cards" / "site1"
    cut = tmp_path / "cut.opus"
    cut.write_bytes((site / "night.opus").read_bytes()[:200])
    engine = make_engine(season / "models")
    good = [str(site / "night16.wav"), str(site / "night16.flac")]
    expected = [scores(r) for r in engine.detect_audio(good, "calls")]
    problems = []

    def read_good(path, want):
        for _ in range(150):
            try:
                (result,) = engine.detect_audio([path], "calls")
            except Exception as error:  # noqa: BLE001 - every failure of a good file is the fault
                problems.append(f"{path}: {error}")
                continue
            if scores(result) != want:
                problems.append(f"{path}: other scores")

    def read_cut():
        for _ in range(300):
            with pytest.raises(VelmoraEngineError):
                engine.detect_audio([str(cut)], "calls")

    threads = [threading.Thread(target=read_good, args=(p, w)) for p, w in zip(good * 2, expected * 2)]
    threads += [threading.Thread(target=read_cut) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []


def test_a_document_of_a_model_without_labels_converts(season, tmp_path):
    # Its categories are known by number alone: the labels are null in the document it writes.
    source = tmp_path / "mel.json"
    cli(
        "audio", "--models", season / "models", "--model", "mel", "cards", "--threshold", "0", "--output", source,
        "--quiet",
        cwd=season, check_code=0,
    )  # fmt: skip
    assert json.loads(source.read_text(encoding="utf-8"))["sound_categories"] == {"1": None}
    for fmt in ("csv", "raven"):
        cli("convert", source, "--format", fmt, "--output", tmp_path / f"mel.{fmt}", cwd=season, check_code=0)
    assert (tmp_path / "mel.csv").read_text(encoding="utf-8").count("\n") > 1
