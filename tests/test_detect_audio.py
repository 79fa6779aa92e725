"""detect_audio(): both model kinds end to end on generated WAV files, the argument checks, the
window geometry, batching, the scores and the failures."""

import logging
import math

import numpy as np
import pytest

from support import audio
from support.manifests import DETECTOR, MEL_DETECTOR, SMALL_MEL, raw_audio, variant
from velmora_engine import AudioResult, VelmoraEngineError

MEL_CONFIG = SMALL_MEL


def mel_manifest(**changes):
    return variant(MEL_DETECTOR, {**MEL_CONFIG, **{k.replace("__", "."): v for k, v in changes.items()}})


raw_manifest = raw_audio


@pytest.fixture
def sound(tmp_path):
    """A WAV file of `seconds` of a tone in noise at `rate`, written with the given encoding."""

    def write(name="night.wav", seconds=10.0, rate=16000, **encoding):
        signal = audio.tone(seconds, rate, seed=1)
        frames = audio.to_int16(signal) if not encoding.get("is_float") else signal.astype(np.float32)
        return audio.write_wav(tmp_path / name, frames, rate, **encoding)

    return write


class TestArguments:
    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"stride_s": 0.0}, "stride_s must be a finite positive number"),
            ({"stride_s": -1.0}, "stride_s must be a finite positive number"),
            ({"stride_s": math.nan}, "stride_s must be a finite positive number"),
            ({"stride_s": math.inf}, "stride_s must be a finite positive number"),
            ({"stride_s": 1e-50}, "stride_s must be a finite positive number"),
            ({"segment_duration_s": 0.0}, "segment_duration_s must be a finite positive number"),
            ({"stride_s": 0.0, "segment_duration_s": 0.0}, "stride_s must be a finite positive number"),
        ],
    )
    def test_overrides_are_checked_before_the_model_is_loaded(self, engine, kwargs, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            engine.detect_audio(["x.wav"], "not-a-model", **kwargs)

    def test_vision_models_are_refused_per_file_and_audio_models_by_detect(self, make_engine, model_dir, sound):
        from support import models

        model_dir.add("mel", mel_manifest(), audio.mel_detector(32))
        model_dir.add("det", DETECTOR, models.constant_outputs([np.zeros((1, 1, 6), np.float32)], (640, 640)))
        engine = make_engine(model_dir.root)
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect_audio([sound()], "det")
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            engine.detect(["x.jpg"], "mel")


class TestMelDetector:
    def run(self, make_engine, model_dir, path, manifest=None, model=None, **kwargs):
        model_dir.add(
            "mel", manifest or mel_manifest(), model or audio.mel_detector(32, scale=0.0, bias=2.0), labels=["frog"]
        )
        return make_engine(model_dir.root).detect_audio([path], "mel", **kwargs)[0]

    def test_ten_seconds_three_second_windows_one_second_stride(self, make_engine, model_dir, sound):
        result = self.run(make_engine, model_dir, sound())
        assert isinstance(result, AudioResult)
        assert [(s.start_time_s, s.end_time_s) for s in result.segments] == [(float(i), i + 3.0) for i in range(8)]
        p = 1 / (math.exp(-2.0) + 1)
        segment = result.segments[0]
        assert segment.confidence == pytest.approx(p, rel=1e-6)
        assert [(c.class_idx, c.label, c.probability) for c in segment.classes] == [(0, "frog", segment.confidence)]
        assert (result.model_id, result.window_s, result.stride_s) == ("mel", 3.0, 1.0)
        assert (result.duration_s, result.sample_rate) == (10.0, 16000)
        assert result.processing_time_ms > 0

    def test_threshold_keeps_equal_and_drops_below(self, make_engine, model_dir, sound):
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32, scale=0.0, bias=2.0))
        engine = make_engine(model_dir.root)
        path = sound()
        p = np.float32(engine.detect_audio([path], "mel", threshold=0.0)[0].segments[0].confidence)
        assert len(engine.detect_audio([path], "mel", threshold=float(p))[0].segments) == 8
        assert engine.detect_audio([path], "mel", threshold=float(np.nextafter(p, np.float32(1))))[0].segments == []

    def test_short_file_is_one_padded_window_ending_at_the_file(self, make_engine, model_dir, sound):
        result = self.run(make_engine, model_dir, sound(seconds=1.25))
        assert [(s.start_time_s, s.end_time_s) for s in result.segments] == [(0.0, 1.25)]

    def test_seventeen_windows_run_as_sixteen_and_one(self, make_engine, model_dir, sound, caplog):
        caplog.set_level(logging.INFO, logger="velmora_engine.detect_audio")
        result = self.run(make_engine, model_dir, sound(seconds=19.0))
        assert len(result.segments) == 17
        assert [s.start_time_s for s in result.segments] == [float(i) for i in range(17)]
        runs = [r.batch_len for r in caplog.records if getattr(r, "stage", None) == "audio.ort"]
        assert runs == [16, 1]

    def test_overrides_change_the_windows_and_are_reported(self, make_engine, model_dir, sound):
        result = self.run(make_engine, model_dir, sound(), segment_duration_s=2.0, stride_s=4.0)
        assert [(s.start_time_s, s.end_time_s) for s in result.segments] == [(0.0, 2.0), (4.0, 6.0), (8.0, 10.0)]
        assert (result.window_s, result.stride_s) == (2.0, 4.0)

    def test_geometry_errors_from_an_override_fail_the_file(self, make_engine, model_dir, sound, warnings_of):
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            self.run(make_engine, model_dir, sound(), segment_duration_s=0.01)
        assert warnings_of()[0].endswith(
            "Invalid manifest: segment_samples (160) must be >= n_fft (512) — adjust "
            "segment_duration_s or n_fft in the audio manifest"
        )

    def test_an_override_that_cannot_fit_fails_the_call_before_any_file(self, make_engine, model_dir, warnings_of):
        with pytest.raises(VelmoraEngineError) as raised:
            self.run(make_engine, model_dir, "never-read.wav", segment_duration_s=1e6)
        assert str(raised.value) == (
            "Invalid manifest: segment_duration_s × sample_rate (1000000 × 16000 = 16000000000 samples) exceeds the "
            "limit of 16777216 samples a window"
        )
        assert warnings_of() == []

    def test_the_model_sees_the_spectrogram_of_the_content(self, make_engine, model_dir, tmp_path):
        loud = audio.write_wav(tmp_path / "loud.wav", audio.to_int16(audio.tone(3.0, 16000, amplitude=0.5)), 16000)
        quiet = audio.write_wav(tmp_path / "quiet.wav", audio.to_int16(audio.tone(3.0, 16000, amplitude=0.0)), 16000)
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32, scale=1.0, bias=0.0), labels=["frog"])
        engine = make_engine(model_dir.root)
        # The logit is the mean dB of the window: silence is -100 dB everywhere, a tone is not.
        results = engine.detect_audio([loud, quiet], "mel", threshold=0.0)
        assert results[1].segments[0].confidence == pytest.approx(1 / (math.exp(100.0) + 1), abs=1e-30)
        assert results[0].segments[0].confidence > results[1].segments[0].confidence

    def test_every_encoding_and_rate_gives_a_result(self, make_engine, model_dir, sound):
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32, scale=0.0, bias=2.0))
        engine = make_engine(model_dir.root)
        files = [
            sound("a.wav", bits=16),
            sound("b.wav", rate=48000),
            sound("c.wav", rate=8000),
            sound("d.wav", rate=44100),
            sound("e.wav", is_float=True, bits=32),
            sound("f.wav", extensible=True),
        ]
        stereo = audio.to_int16(np.stack([audio.tone(7.5, 22050, seed=2), audio.tone(7.5, 22050, seed=3)], axis=1))
        files.append(audio.write_wav(model_dir.root.parent / "g.wav", stereo, 22050))
        results = engine.detect_audio(files, "mel")
        assert [r.duration_s for r in results] == pytest.approx([10.0] * 6 + [7.5], abs=1e-3)
        # Beside the model's rate, each result carries the recording's own rate, channels and length.
        assert {r.sample_rate for r in results} == {16000}
        assert [(r.recording_sample_rate, r.recording_channels) for r in results] == [
            (16000, 1),
            (48000, 1),
            (8000, 1),
            (44100, 1),
            (16000, 1),
            (16000, 1),
            (22050, 2),
        ]
        assert [r.recording_duration_s for r in results] == [10.0] * 6 + [7.5]
        assert all(r.segments[0].classes[0].label is None for r in results)  # no labels: no label

    def test_bad_model_output_fails_the_file(self, make_engine, model_dir, sound, warnings_of):
        from onnx import TensorProto, helper

        model = audio.mel_detector(32)
        model.graph.node.append(helper.make_node("Concat", ["logits", "logits"], ["pair"], axis=1))
        model.graph.output.pop()
        model.graph.output.append(helper.make_tensor_value_info("pair", TensorProto.FLOAT, ["batch", 2]))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            self.run(make_engine, model_dir, sound(), model=model)
        assert warnings_of()[0].endswith(
            "ONNX Runtime error: Audio model returned 16 logits for batch of 8 segments; expected exactly 8"
        )


class TestRawClassifier:
    WEIGHTS = [[0.0, 0.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 0.0]]  # logits from the window's max

    def test_every_window_with_its_top_classes(self, make_engine, model_dir, sound):
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, self.WEIGHTS), labels=["a", "b", "c"])
        result = make_engine(model_dir.root).detect_audio([sound(seconds=3.0)], "raw", threshold=0.99)[0]
        assert [(s.start_time_s, s.end_time_s) for s in result.segments] == [(0.0, 1.0), (1.0, 2.0), (2.0, 3.0)]
        classes = result.segments[0].classes
        assert [c.class_idx for c in classes] == [0, 1, 2]
        assert [c.label for c in classes] == ["a", "b", "c"]
        assert sum(c.probability for c in classes) == pytest.approx(1.0, abs=1e-6)
        assert result.segments[0].confidence == classes[0].probability

    def test_at_most_five_classes_ties_by_lower_index(self, make_engine, model_dir, sound):
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, np.zeros((3, 8))))
        result = make_engine(model_dir.root).detect_audio([sound(seconds=1.0)], "raw")[0]
        assert [c.class_idx for c in result.segments[0].classes] == [0, 1, 2, 3, 4]
        assert all(c.label is None for c in result.segments[0].classes)

    def test_the_output_named_label_is_read(self, make_engine, model_dir, sound):
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, self.WEIGHTS, ("embedding", "label")))
        result = make_engine(model_dir.root).detect_audio([sound(seconds=1.0)], "raw")[0]
        assert len(result.segments[0].classes) == 3

    @pytest.mark.parametrize("override, warned", [(1.0, False), (4.0, True)])
    def test_duration_override_is_ignored_with_a_warning(self, make_engine, model_dir, sound, caplog, override, warned):
        caplog.set_level(logging.WARNING)
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, self.WEIGHTS))
        result = make_engine(model_dir.root).detect_audio([sound(seconds=3.0)], "raw", segment_duration_s=override)[0]
        assert len(result.segments) == 3 and result.segments[0].end_time_s == 1.0
        assert result.window_s == override
        records = [r for r in caplog.records if r.name == "velmora_engine.detect_audio"]
        assert len(records) == int(warned)
        if warned:
            assert records[0].getMessage() == (
                "segment_duration_s override ignored: raw_audio models have an "
                "architecturally fixed window. Stride override still applies."
            )
            assert (records[0].window_samples, records[0].requested_s) == (16000, 4.0)

    def test_labels_out_of_sync_with_the_model(self, make_engine, model_dir, sound, warnings_of):
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, self.WEIGHTS), labels=["a", "b"])
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            make_engine(model_dir.root).detect_audio([sound(seconds=1.0)], "raw")
        assert warnings_of()[0].endswith(
            "Invalid manifest: labels count (2) does not match classifier output dim (3) "
            "— manifest's labels file is out of sync with the ONNX model"
        )

    def test_stride_that_rounds_to_zero(self, make_engine, model_dir, sound, warnings_of):
        model_dir.add("raw", raw_manifest(), audio.raw_classifier(16000, self.WEIGHTS))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            make_engine(model_dir.root).detect_audio([sound(seconds=1.0)], "raw", stride_s=1e-5)
        assert warnings_of()[0].endswith("stride_samples = 0; segment_stride_s × sample_rate rounded down to zero")


class TestFiles:
    @pytest.mark.parametrize(
        "riff_size, data_size", [(0xFFFFFFFF, 0xFFFFFFFF), (0, 0), (0xFFFFFFFF, 0), (0, 0xFFFFFFFF)]
    )
    def test_an_interrupted_recording_is_read_to_its_end(
        self, make_engine, model_dir, tmp_path, warnings_of, riff_size, data_size
    ):
        # Stereo 16-bit: 10 s of frames, then half a frame where the battery died.
        frames = audio.to_int16(np.stack([audio.tone(10.0, 16000, seed=1)] * 2, axis=1))
        path = tmp_path / "night.wav"
        path.write_bytes(audio.wav_bytes(frames, 16000, data_size=data_size, riff_size=riff_size, tail=b"\x01\x02"))
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32, scale=0.0, bias=2.0))
        result = make_engine(model_dir.root).detect_audio([str(path)], "mel")[0]
        assert result.duration_s == 10.0 and len(result.segments) == 8
        assert warnings_of("velmora_engine.audio") == [
            f"recording {path} was not finished (its sizes are placeholders); read to the end of the file, "
            "160000 frames"
        ]

    @pytest.mark.parametrize(
        "riff_size, data_size, message",
        [
            (None, 0xFFFFFFFF, "WAV data read: failed to fill whole buffer"),  # a real RIFF size: a damaged file
            (0xFFFFFFFF, 1 << 30, "WAV data read: failed to fill whole buffer"),  # a real, wrong data size
        ],
    )
    def test_other_sizes_keep_their_error(
        self, make_engine, model_dir, tmp_path, warnings_of, riff_size, data_size, message
    ):
        path = tmp_path / "short.wav"
        path.write_bytes(audio.wav_bytes(np.zeros(10, np.int16), 16000, data_size=data_size, riff_size=riff_size))
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32))
        with pytest.raises(VelmoraEngineError, match="All files failed"):
            make_engine(model_dir.root).detect_audio([str(path)], "mel")
        assert warnings_of()[0] == f"skipping {path}: Failed to decode audio: {message}"

    def test_empty_recording_has_no_segments(self, make_engine, model_dir, tmp_path):
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32))
        path = audio.write_wav(tmp_path / "empty.wav", np.zeros(0, np.int16), 16000)
        result = make_engine(model_dir.root).detect_audio([path], "mel")[0]
        assert (result.segments, result.duration_s) == ([], 0.0)

    def test_broken_files_are_skipped_with_the_reason(self, make_engine, model_dir, tmp_path, sound, warnings_of):
        model_dir.add("mel", mel_manifest(), audio.mel_detector(32))
        short = tmp_path / "short.wav"
        short.write_bytes(audio.wav_bytes(np.zeros(10, np.int16), 16000, data_size=1 << 30))
        text = tmp_path / "text.wav"
        text.write_text("not audio")
        results = make_engine(model_dir.root).detect_audio(
            [str(short), str(text), str(tmp_path / "gone.wav"), sound()], "mel"
        )
        assert len(results) == 1
        assert warnings_of()[:3] == [
            f"skipping {short}: Failed to decode audio: WAV data read: failed to fill whole buffer",
            f"skipping {text}: Failed to decode audio: not a RIFF/WAVE file",
            f"skipping {tmp_path / 'gone.wav'}: Failed to decode audio: No such file or directory (os error 2)",
        ]
