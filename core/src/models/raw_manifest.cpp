// Reading a manifest into its raw records: the file, the pipeline refusal, and deserialisation
// with error details in the words users of TOML tooling know ("missing field `id`", ...).
#include "models/raw_manifest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "base/files.hpp"
#include "platform/toml_document.hpp"

namespace velmora {
namespace {

using toml_document::Node;
using toml_document::Position;
using Kind = Node::Kind;

// A manifest is a few kilobytes; the cap keeps a hostile file from costing memory or time.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Gives parser errors and deserialisation errors the same position prefix.
EngineError toml_error(Position at, const std::string& message) {
    return EngineError::toml_parse("at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                                   ": " + message);
}

// Prints the shortest text that reads back as the same double. NaN and infinity are handled first,
// because the suffix step below would turn inf into inf.0.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), end);
    // to_chars writes 1.0 as 1, which would look like an integer in the message, so .0 is added.
    // Text with a point or an exponent, such as 1e+30, is left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string unexpected(const Node& node) {
    switch (node.kind) {
        case Kind::String:
            return "string \"" + node.text + "\"";
        case Kind::Integer:
            return "integer `" + std::to_string(node.integer) + "`";
        case Kind::Float:
            return "floating point `" + float_text(node.number) + "`";
        case Kind::Boolean:
            return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
        case Kind::DateTime:
            return "datetime";
        case Kind::Array:
            return "sequence";
        case Kind::Table:
            return "map";
    }
    // Reached only if kind holds a value outside the enum; the switch covers the named kinds
    // without a default label.
    return "value";
}

EngineError invalid_type(const Node& node, const std::string& expected) {
    return toml_error(node.position, "invalid type: " + unexpected(node) + ", expected " + expected);
}

// Field readers. Each leaves `out` untouched when the key is absent.
Status read(const Node& node, std::string& out) {
    if (node.kind != Kind::String) return fail(invalid_type(node, "a string"));
    out = node.text;
    return ok();
}
Status read(const Node& node, bool& out) {
    if (node.kind != Kind::Boolean) return fail(invalid_type(node, "a boolean"));
    out = node.boolean;
    return ok();
}
template <typename U>
Status read_unsigned(const Node& node, U& out, const char* expected) {
    // A float is refused even when it is whole, so 16000.0 is not accepted where 16000 is
    // expected.
    if (node.kind != Kind::Integer) return fail(invalid_type(node, expected));
    // The sign test must come first. Cast to 64 bits, -1 becomes the largest u64, which is not
    // greater than the u64 limit and would be accepted. For u32, 4294967295 passes and 4294967296
    // fails.
    if (node.integer < 0 || static_cast<std::uint64_t>(node.integer) > std::numeric_limits<U>::max())
        return fail(toml_error(node.position,
                               "invalid value: integer `" + std::to_string(node.integer) + "`, expected " + expected));
    out = static_cast<U>(node.integer);
    return ok();
}
Status read(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Status read(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }
// Integers are accepted as well, so fmin = 0 works like fmin = 0.0. Either form is narrowed to
// float.
Status read(const Node& node, float& out) {
    if (node.kind == Kind::Float)
        out = static_cast<float>(node.number);
    else if (node.kind == Kind::Integer)
        out = static_cast<float>(node.integer);
    else
        return fail(invalid_type(node, "f32"));
    return ok();
}
Status read(const Node& node, U32Pair& out) {
    if (node.kind != Kind::Array) return fail(invalid_type(node, "an array of length 2"));
    // The length is checked before indexing, so both items exist below. A bad element is then
    // reported at its own position, not at that of the array.
    if (node.items.size() != 2)
        return fail(toml_error(
            node.position, "invalid length " + std::to_string(node.items.size()) + ", expected an array of length 2"));
    VELMORA_TRY(read(node.items[0], out[0]));
    return read(node.items[1], out[1]);
}
// Declared ahead of the templates that follow, because those call read by name and ordinary lookup
// inside a template sees only what was declared before it.
Status read(const Node& node, RawModel& out);
Status read(const Node& node, RawPreprocessing& out);
Status read(const Node& node, RawInference& out);
Status read(const Node& node, RawPostprocessing& out);
Status read(const Node& node, RawLabels& out);
Status read(const Node& node, Provenance& out);
Status read(const Node& node, DriftReference& out);

template <typename T>
Status read(const Node& node, std::optional<T>& out) {
    // Reads into a local first, so a failed read leaves the optional as it was. StructReader calls
    // this only for keys that are present, so an empty optional afterwards means the key was
    // absent.
    T value{};
    VELMORA_TRY(read(node, value));
    out = std::move(value);
    return ok();
}
// Written by hand instead of through StructReader, because the keys of class_distribution are free
// names. An absent table leaves the list empty and is not an error.
Status read(const Node& node, DriftReference& out) {
    if (node.kind != Kind::Table) return fail(invalid_type(node, "struct RawDriftReference"));
    if (const Node* table = node.find("class_distribution")) {
        if (table->kind != Kind::Table) return fail(invalid_type(*table, "a map"));
        for (const auto& [name, value] : table->entries) {
            float share = 0;
            VELMORA_TRY(read(value, share));
            out.class_distribution.emplace_back(name, share);
        }
    }
    return ok();
}

// One struct of the manifest: fields are deserialised in the order they appear in the file;
// missing required fields are reported after all present fields were read, in declared order.
class StructReader {
   public:
    // Keeps a reference to the table and a plain pointer to the name, so both must outlive the
    // reader. The uses below build, fill and finish it within one expression.
    StructReader(const Node& table, const char* struct_name) : table_(table), struct_name_(struct_name) {}

    template <typename T>
    StructReader& field(const char* key, T& out, bool required = false) {
        // Nothing is read yet: the lambda holds a reference to out and runs in finish(), so out
        // must still exist then. The type of out selects the read overload.
        fields_.push_back({key, required, [&out](const Node& node) { return read(node, out); }});
        return *this;
    }

    Status finish() {
        // Tested here and not in the constructor, which has no way to return a Status.
        if (table_.kind != Kind::Table) return fail(invalid_type(table_, struct_name_));
        std::vector<std::pair<const Node*, const Field*>> present;
        // Only registered keys are looked up, so unknown keys in the table pass without an error.
        // The stored pointers into fields_ stay valid because no field is added after this point.
        for (const Field& f : fields_)
            if (const Node* node = table_.find(f.key)) present.emplace_back(node, &f);
        std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
            return std::pair(a.first->position.line, a.first->position.column) <
                   std::pair(b.first->position.line, b.first->position.column);
        });
        for (const auto& [node, f] : present) VELMORA_TRY(f->reader(*node));
        // Runs after all reads, so a wrong type is reported ahead of a missing key. An absent key
        // has no position of its own, hence the position of the table.
        for (const Field& f : fields_)
            if (f.required && table_.find(f.key) == nullptr)
                return fail(toml_error(table_.position, std::string("missing field `") + f.key + "`"));
        return ok();
    }

   private:
    struct Field {
        const char* key;
        bool required;
        // Hides the field's type, so fields of different types can share one vector.
        std::function<Status(const Node&)> reader;
    };
    const Node& table_;
    const char* struct_name_;
    std::vector<Field> fields_;
};

// The manifest key is default, a reserved word in C++, so the member has another name. Without the
// key is_default keeps its initial false.
Status read(const Node& node, RawModel& out) {
    return StructReader(node, "struct RawModel")
        .field("id", out.id, true)
        .field("format", out.format, true)
        .field("file", out.file, true)
        .field("file_fp16", out.file_fp16)
        .field("default", out.is_default)
        .field("subtype", out.subtype)
        .field("onnx_sha256", out.onnx_sha256)
        .field("onnx_size_bytes", out.onnx_size_bytes)
        .field("version", out.version)
        .field("description", out.description)
        .finish();
}

// Only method is required at this stage. Which other keys are needed depends on the method, and
// validate_preprocessing decides that.
Status read(const Node& node, RawPreprocessing& out) {
    return StructReader(node, "struct RawPreprocessing")
        .field("method", out.method, true)
        .field("input_size", out.input_size)
        .field("layout", out.layout)
        .field("normalization", out.normalization)
        .field("pad_value", out.pad_value)
        .field("channel_order", out.channel_order)
        .field("sample_rate", out.sample_rate)
        .field("n_fft", out.n_fft)
        .field("hop_length", out.hop_length)
        .field("n_mels", out.n_mels)
        .field("fmin", out.fmin)
        .field("fmax", out.fmax)
        .field("top_db", out.top_db)
        .field("window", out.window)
        .field("mel_scale", out.mel_scale)
        .field("filter_norm", out.filter_norm)
        .field("window_samples", out.window_samples)
        .finish();
}

Status read(const Node& node, RawInference& out) {
    return StructReader(node, "struct RawInference")
        .field("strategy", out.strategy, true)
        .field("precision", out.precision)
        .field("tile_size", out.tile_size)
        .field("tile_overlap", out.tile_overlap)
        .field("segment_duration_s", out.segment_duration_s)
        .field("segment_stride_s", out.segment_stride_s)
        .finish();
}

Status read(const Node& node, RawPostprocessing& out) {
    return StructReader(node, "struct RawPostprocessing")
        .field("method", out.method, true)
        .field("confidence_threshold", out.confidence_threshold)
        .field("iou_threshold", out.iou_threshold)
        .field("peak_threshold", out.peak_threshold)
        .field("adaptive", out.adaptive)
        .field("point_to_box_half_size", out.point_to_box_half_size)
        .finish();
}

// The labels section may be left out, but once it is written both keys are required.
Status read(const Node& node, RawLabels& out) {
    return StructReader(node, "struct RawLabels")
        .field("file", out.file, true)
        .field("format", out.format, true)
        .finish();
}

Status read(const Node& node, Provenance& out) {
    return StructReader(node, "struct RawProvenance")
        .field("training_dataset_id", out.training_dataset_id)
        .field("training_experiment_id", out.training_experiment_id)
        .field("training_repo_commit", out.training_repo_commit)
        .finish();
}

// Sections are themselves fields of the root, so they are read in file order and each one is
// finished, missing keys included, before the next. A missing id in an earlier model section is
// therefore reported before a wrong type in a later inference section; a missing section comes
// last.
Result<RawModelToml> deserialize(const toml_document::ParseResult& parsed) {
    if (!parsed.ok) return fail(toml_error(parsed.error.position, parsed.error.description));
    RawModelToml raw;
    Status status = StructReader(parsed.root, "struct RawModelToml")
                        .field("model", raw.model, true)
                        .field("preprocessing", raw.preprocessing, true)
                        .field("inference", raw.inference, true)
                        .field("postprocessing", raw.postprocessing, true)
                        .field("labels", raw.labels)
                        .field("provenance", raw.provenance)
                        .field("drift_reference", raw.drift_reference)
                        .finish();
    if (!status) return fail(status.error());
    return raw;
}

}  // namespace

Result<RawModelToml> parse_raw_manifest(std::string_view text) { return deserialize(toml_document::parse(text)); }

// The steps go from cheap to specific: existence, size cap, encoding, TOML syntax, then content.
// Testing existence separately gives a missing file its own error instead of a general read
// failure.
Result<RawModelToml> read_raw_manifest(const std::filesystem::path& path) {
    if (!files::exists(path)) return fail(EngineError::manifest_not_found(path.string()));
    VELMORA_ASSIGN_OR_RETURN(std::string text, files::read_all(path, kMaxManifestBytes));
    if (!files::is_valid_utf8(text)) return fail(EngineError::io("stream did not contain valid UTF-8"));

    toml_document::ParseResult parsed = toml_document::parse(text);
    // Must run before deserialize, which would otherwise report missing model sections for a
    // pipeline file. Broken TOML skips this test, and deserialize reports the syntax error.
    if (parsed.ok && parsed.root.find("pipeline") != nullptr) return fail(EngineError::expected_model_manifest());
    return deserialize(parsed);
}

}  // namespace velmora
