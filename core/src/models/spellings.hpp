// One table per manifest enumeration: each value beside its manifest spelling. Validation reads
// spellings through these tables and messages write them from the same tables.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "velmora/manifest.hpp"

namespace velmora::spellings {

// Each row comes from a VELMORA_PREPROCESSING entry of manifest_methods.def: the first argument
// picks the enumerator, the second is the text, and further arguments are dropped here.
// std::to_array counts the rows, so no size has to follow a new entry.
inline constexpr auto kPreprocessing = std::to_array<std::pair<std::string_view, Preprocessing::Method>>({
#define VELMORA_PREPROCESSING(name, spelling, ...) {spelling, Preprocessing::Method::name},
#include "velmora/manifest_methods.def"
});

inline constexpr auto kPostprocessing = std::to_array<std::pair<std::string_view, Postprocessing::Method>>({
#define VELMORA_POSTPROCESSING(name, spelling, ...) {spelling, Postprocessing::Method::name},
#include "velmora/manifest_methods.def"
});

// The size is written by hand: one row too many does not compile, while a size above the row count
// would leave pairs with an empty spelling, which parse would match for empty text.
inline constexpr std::array<std::pair<std::string_view, InferenceStrategy::Kind>, 3> kStrategy{{
    {"single", InferenceStrategy::Kind::Single},
    {"tiled", InferenceStrategy::Kind::Tiled},
    {"sliding_window", InferenceStrategy::Kind::SlidingWindow},
}};

inline constexpr std::array<std::pair<std::string_view, Precision>, 2> kPrecision{{
    {"fp32", Precision::Fp32},
    {"fp16", Precision::Fp16},
}};

inline constexpr std::array<std::pair<std::string_view, LabelFormat>, 3> kLabelFormat{{
    {"one_per_line", LabelFormat::OnePerLine},
    {"name_index_csv", LabelFormat::NameIndexCsv},
    {"index_name_csv", LabelFormat::IndexNameCsv},
}};

// Scans in table order for an exact, case-sensitive match: against kPrecision "fp16" gives
// Precision::Fp16, "FP16" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> parse(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text) {
    for (const auto& [spelling, value] : table)
        if (spelling == text) return value;
    return std::nullopt;
}

// The result points into static literal storage, so it is not freed; a value without a row gives
// "".
template <typename E, std::size_t N>
const char* spell(const std::array<std::pair<std::string_view, E>, N>& table, E value) {
    for (const auto& [spelling, v] : table)
        if (v == value) return spelling.data();  // the literals are NUL-terminated
    return "";
}

}  // namespace velmora::spellings
