"""visualize_audio(): the layer stack of audio results, its pictures and its batch behaviour."""

import functools
import io
import logging

import numpy as np
import pytest
from PIL import Image

import velmora_engine as ve
from support import audio
from support.manifests import MEL_DETECTOR, RAW_AUDIO, SMALL_MEL, variant
from velmora_engine import VelmoraEngineError, runs

CONFIG = SMALL_MEL


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))


@pytest.fixture
def setup(make_engine, model_dir, tmp_path):
    model_dir.add("mel", variant(MEL_DETECTOR, CONFIG), audio.mel_detector(32, scale=0.0, bias=3.0))
    model_dir.add(
        "raw",
        variant(
            RAW_AUDIO,
            {
                "preprocessing.sample_rate": 16000,
                "preprocessing.window_samples": 16000,
                "inference.segment_duration_s": 1.0,
            },
        ),
        audio.raw_classifier(16000, np.zeros((3, 2))),
    )
    engine = make_engine(model_dir.root)
    signal = audio.tone(6.0, 16000, frequency=1000.0, seed=2)

    def recording(name="a.wav", folder=tmp_path):
        folder.mkdir(parents=True, exist_ok=True)
        return audio.write_wav(folder / name, audio.to_int16(signal), 16000)

    return engine, recording, signal


class TestLayers:
    def test_spectrogram_grey_levels_match_numpy(self, setup):
        engine, recording, signal = setup
        path = recording()
        result = engine.detect_audio([path], "mel")[0]
        spec = pixels(ve.visualize_audio(engine._engine, [(path, result)])[0][0])
        db = audio.log_mel(audio.to_int16(signal) / 32768, 16000, 512, 256, 32, 0.0, 8000.0, 80.0)
        expected = np.round(255 * np.clip((db + 80) / 80, 0, 1) ** 0.7)[::-1]  # low bands at the bottom
        assert spec.shape == (32, db.shape[1], 4)
        assert np.abs(spec[:, :, 0].astype(int) - expected).max() <= 1
        assert (spec[:, :, 3] == 255).all()

    @pytest.mark.parametrize(
        "flags, count", [({}, 4), ({"show_ranges": False}, 3), ({"show_windows": True, "smooth": True}, 5)]
    )
    def test_layer_counts_and_the_window_strip(self, setup, flags, count):
        engine, recording, _ = setup
        path = recording()
        result = engine.detect_audio([path], "mel")[0]
        layers = ve.visualize_audio(engine._engine, [(path, result)], **flags)[0]
        assert len(layers) == count
        spec = pixels(layers[0])
        if flags.get("show_windows"):
            assert pixels(layers[2]).shape[0] == spec.shape[0] + 11  # 3 s windows, 1 s stride: 3 lanes
        if not flags.get("smooth"):
            assert layers[2 if not flags.get("show_windows") else 3] == layers[1]
        # every window scores 0.95 (sigmoid of 3): the overlay paints every column
        assert (pixels(layers[1])[:, :, :3] != spec[:, :, :3]).any(axis=2).all()


WINDOWS = ["01_spec", "02_segments", "02_segments_windows", "03_heatmap", "04_full"]


class TestLayerNames:
    @pytest.mark.parametrize(
        "flags, names",
        [
            ({}, ["01_spec", "02_segments", "03_heatmap", "04_full"]),
            ({"show_ranges": False}, ["01_spec", "02_segments", "03_heatmap"]),
            ({"show_windows": True}, WINDOWS),
        ],
    )
    def test_each_layer_named_as_its_file(self, setup, tmp_path, flags, names):
        engine, recording, _ = setup
        path = recording()
        item = (path, engine.detect_audio([path], "mel")[0])
        out = tmp_path / "out"
        named = ve.visualize_audio(engine._engine, [item], output_dir=str(out), named=True, **flags)[0]
        assert [name for name, _ in named] == names
        assert [data for _, data in named] == ve.visualize_audio(engine._engine, [item], **flags)[0]
        assert {p.name: p.read_bytes() for p in out.glob("*.png")} == {f"a_{name}.png": data for name, data in named}

    def test_the_tools_drawing_writes_each_layer_under_the_engines_name(self, setup, model_dir, tmp_path, monkeypatch):
        # With the window strip on (the tool has no option for it yet) every later layer moves up one.
        engine, recording, _ = setup
        path = recording()
        result = engine.detect_audio([path], "mel")[0]
        monkeypatch.setattr(ve, "visualize_audio", functools.partial(ve.visualize_audio, show_windows=True))
        job = runs.Job("audio", "mel", None, None, str(model_dir.root), None, str(tmp_path / "out"))
        assert runs.draw(engine._engine, job, result, path, tmp_path / "out" / "a") is None
        named = ve.visualize_audio(engine._engine, [(path, result)], named=True)[0]
        assert [name for name, _ in named] == WINDOWS
        written = {p.name: p.read_bytes() for p in (tmp_path / "out").glob("*.png")}
        assert written == {f"a_{name}.png": data for name, data in named}


class TestBatch:
    def test_files_and_names(self, setup, tmp_path):
        engine, recording, _ = setup
        a, b = recording("a.wav", tmp_path / "data" / "site1"), recording("b.wav", tmp_path / "data" / "site2")
        results = engine.detect_audio([a, b], "mel")
        out = tmp_path / "out"
        ve.visualize_audio(engine._engine, list(zip([a, b], results)), output_dir=str(out))
        names = sorted(str(p.relative_to(out)) for p in out.rglob("*.png"))
        assert names == [
            f"{site}/{stem}_{layer}.png"
            for site, stem in (("site1", "a"), ("site2", "b"))
            for layer in ("01_spec", "02_segments", "03_heatmap", "04_full")
        ]

    def test_items_that_would_share_layers_get_distinct_prefixes(self, setup, tmp_path):
        engine, recording, _ = setup
        a = recording("a.wav", tmp_path / "data")
        (tmp_path / "data" / "a.WAV").write_bytes((tmp_path / "data" / "a.wav").read_bytes())
        paths = [a, str(tmp_path / "data" / "a.WAV")]
        results = engine.detect_audio(paths, "mel")
        out = tmp_path / "out"
        ve.visualize_audio(engine._engine, list(zip(paths, results)), output_dir=str(out))
        assert sorted(p.name for p in out.glob("*_01_spec.png")) == ["a_01_spec.png", "a_2_01_spec.png"]

    def test_failures_are_counted_and_reported_at_the_end(self, setup, tmp_path, caplog):
        engine, recording, _ = setup
        path = recording()
        good = engine.detect_audio([path], "mel")[0]
        raw = engine.detect_audio([path], "raw")[0]
        caplog.set_level(logging.WARNING)
        with pytest.raises(VelmoraEngineError, match=r"^2 of 3 audio visualization\(s\) failed$"):
            ve.visualize_audio(engine._engine, [(path, raw), (path, good), (path, "x")], output_dir=str(tmp_path / "o"))
        assert [r.getMessage() for r in caplog.records if r.name == "velmora_engine.python"] == [
            f"audio visualization failed for {path}: model 'raw' does not expose audio preprocessing config",
            f"audio visualization failed for {path}: expected AudioResult",
        ]
        assert (tmp_path / "o" / "a_01_spec.png").exists()
        assert ve.visualize_audio(engine._engine, []) == []


class TestThumbnail:
    """A stretch of a recording for a page: its spectrogram at a fixed size, the marks' confidence
    painted over the seconds they cover, threads side by side."""

    def test_a_stretch_at_its_size_with_the_marks_where_they_fall(self, setup):
        from velmora_engine._velmora_engine_core import _render_audio_thumbnail

        engine, recording, _ = setup
        path = str(recording())
        data = _render_audio_thumbnail(engine._engine, path, "mel", [(2.0, 4.0, 0.95)], 1.0, 5.0, width=200, height=64)
        image = np.asarray(Image.open(io.BytesIO(data)))
        assert Image.open(io.BytesIO(data)).format == "JPEG" and image.shape == (64, 200, 3)
        colour = image.astype(int).max(axis=2) - image.astype(int).min(axis=2)  # the spectrogram is grey
        painted = np.flatnonzero(colour.mean(axis=0) > 30)
        # 2..4 s of the stretch 1..5 s: columns 50..150 of 200.
        assert abs(painted.min() - 50) <= 3 and abs(painted.max() - 149) <= 3
        plain = _render_audio_thumbnail(engine._engine, path, "mel", [], 1.0, 5.0, width=200, height=64)
        assert np.asarray(Image.open(io.BytesIO(plain))).astype(int).std(axis=2).max() < 12

    def test_threads_give_the_same_thumbnails(self, setup):
        from concurrent.futures import ThreadPoolExecutor

        from velmora_engine._velmora_engine_core import _render_audio_thumbnail

        engine, recording, _ = setup
        path = str(recording())
        one = functools.partial(_render_audio_thumbnail, engine._engine, path, "mel", [(0.5, 1.5, 0.7)], 0.0, 3.0)
        with ThreadPoolExecutor(4) as pool:
            assert set(pool.map(lambda _: one(), range(6))) == {one()}

    @pytest.mark.parametrize(
        "model, marks, stretch, kwargs, error, text",
        [
            ("raw", [], (0.0, 1.0), {}, VelmoraEngineError, "does not expose audio preprocessing config"),
            ("absent", [], (0.0, 1.0), {}, VelmoraEngineError, "failed to load model 'absent'"),
            ("mel", [], (2.0, 1.0), {}, VelmoraEngineError, "a later end"),
            ("mel", [], (60.0, 61.0), {}, VelmoraEngineError, "after the end of the recording"),
            ("mel", [], (0.0, 1.0), {"width": 0}, VelmoraEngineError, "at least 1 pixel"),
            ("mel", [(0.0, 1.0)], (0.0, 1.0), {}, TypeError, r"\(start_s, end_s, confidence\)"),
        ],
    )
    def test_bad_arguments_are_refused(self, setup, model, marks, stretch, kwargs, error, text):
        from velmora_engine._velmora_engine_core import _render_audio_thumbnail

        engine, recording, _ = setup
        with pytest.raises(error, match=text):
            _render_audio_thumbnail(engine._engine, str(recording()), model, marks, *stretch, **kwargs)
