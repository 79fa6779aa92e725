// The manifest as written: every key optional until validation says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/manifest.hpp"

namespace velmora {

using U32Pair = std::array<std::uint32_t, 2>;

// Plain strings are keys that deserialisation insists on; an optional records whether its key was
// written, so validation can tell absent from empty.
struct RawModel {
    std::string id, format, file;
    std::optional<std::string> file_fp16;
    bool is_default = false;
    std::optional<std::string> subtype, onnx_sha256;
    std::optional<std::uint64_t> onnx_size_bytes;
    std::optional<std::string> version, description;
};

// One flat record serves all preprocessing methods. Validation reads the fields of the chosen
// method and ignores the rest, so n_fft next to letterbox has no effect.
struct RawPreprocessing {
    std::string method;
    std::optional<U32Pair> input_size;
    std::optional<std::string> layout, normalization;
    std::optional<float> pad_value;
    std::optional<std::string> channel_order;
    std::optional<std::uint32_t> sample_rate, n_fft, hop_length, n_mels;
    std::optional<float> fmin, fmax, top_db;
    std::optional<std::string> window, mel_scale, filter_norm;
    std::optional<std::uint32_t> window_samples;
};

struct RawInference {
    std::string strategy;
    std::optional<std::string> precision;
    std::optional<U32Pair> tile_size;
    std::optional<std::uint32_t> tile_overlap;
    std::optional<float> segment_duration_s, segment_stride_s;
};

// confidence_threshold is used twice: sigmoid requires it, and the finished manifest carries it as
// an optional for any method.
struct RawPostprocessing {
    std::string method;
    std::optional<float> confidence_threshold, iou_threshold, peak_threshold;
    std::optional<bool> adaptive;
    std::optional<std::uint32_t> point_to_box_half_size;
};

struct RawLabels {
    std::string file, format;
};

// The first four sections are mandatory, the optional ones are not. provenance and drift_reference
// already have their final types and are copied through validation unchanged.
struct RawModelToml {
    RawModel model;
    RawPreprocessing preprocessing;
    RawInference inference;
    RawPostprocessing postprocessing;
    std::optional<RawLabels> labels;
    std::optional<Provenance> provenance;
    std::optional<DriftReference> drift_reference;
};

// Deserialises TOML text into the raw records; the error text is the TOML parse detail.
Result<RawModelToml> parse_raw_manifest(std::string_view text);

// Refuses a file with a top-level pipeline key; parse_raw_manifest does not make that test.
Result<RawModelToml> read_raw_manifest(const std::filesystem::path& path);
// Works on the records alone and opens no file, so it can be fed from either reader.
Result<ModelManifest> validate_manifest(const RawModelToml& raw);

}  // namespace velmora
