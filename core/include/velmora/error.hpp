// The one error type of the core and the value-or-error type every fallible function returns
// (built on tl::expected: the interface of std::expected, usable from every compiler we build with).
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace velmora {

enum class ErrorKind {
    EngineAlreadyCreated,
    EngineFreed,
    ManifestNotFound,
    InvalidManifest,
    UnsupportedFormat,
    OutputShapeMismatch,
    PathRejected,
    LabelFileNotFound,
    InvalidLabelFile,
    ModelUnloaded,
    ModelIsClassifier,
    ModelIsDetector,
    IncompatiblePipeline,
    EmptyPipeline,
    TiledFieldsMissing,
    ExpectedModelManifest,
    AudioDecode,
    AudioPreprocess,
    AudioResample,
    NotAudioModel,
    AudioModel,
    ImageDecode,
    InvalidStride,
    ImageNotFound,
    OnnxRuntime,
    Io,
    TomlParse,
    Json,
    // ONNX Runtime could not be loaded; the text stands alone, without a kind prefix.
    OrtLoad,
    // The caller asked to stop (Ctrl-C); the caller's own exception says so, not this text.
    Interrupted,
    // A reason without a kind of its own (an operating-system error text, a name that does not
    // parse); the caller puts it into the message it shows, or shows it as it stands.
    Reason,
};

// An error is its kind plus the text the user sees. The text is built once, by the named
// constructor of the kind, so every message is written in exactly one place.
class EngineError {
   public:
    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    static EngineError engine_already_created();
    static EngineError engine_freed();
    static EngineError manifest_not_found(const std::string& path);
    static EngineError invalid_manifest(const std::string& detail);
    static EngineError unsupported_format(const std::string& format);
    static EngineError output_shape_mismatch(const std::string& model_id, const std::string& shape,
                                             const std::string& method);
    static EngineError path_rejected(const std::string& path);
    static EngineError label_file_not_found(const std::string& path);
    static EngineError invalid_label_file(const std::string& detail);
    static EngineError model_unloaded();
    static EngineError model_is_classifier(const std::string& model_id, const std::string& postprocessing);
    static EngineError model_is_detector(const std::string& model_id, const std::string& postprocessing);
    static EngineError incompatible_pipeline(const std::string& detector, const std::string& classifier,
                                             const std::string& reason);
    static EngineError empty_pipeline();
    static EngineError tiled_fields_missing();
    static EngineError expected_model_manifest();
    static EngineError audio_decode(const std::string& detail);
    static EngineError audio_preprocess(const std::string& detail);
    static EngineError audio_resample(const std::string& detail);
    static EngineError not_audio_model(const std::string& model_id, const std::string& preprocessing);
    static EngineError audio_model(const std::string& model_id, const std::string& preprocessing);
    static EngineError image_decode(const std::string& detail);
    static EngineError invalid_stride(std::size_t stride, std::size_t width, std::size_t bytes_per_pixel);
    static EngineError image_not_found(const std::string& path);
    static EngineError onnx_runtime(const std::string& detail);
    static EngineError io(const std::string& detail);
    static EngineError toml_parse(const std::string& detail);
    static EngineError json(const std::string& detail);
    static EngineError ort_load(const std::string& text);
    static EngineError interrupted();
    static EngineError reason(const std::string& text);

   private:
    EngineError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    ErrorKind kind_;
    std::string message_;
};

// The value-or-error of every fallible core function. Unlike a bare tl::expected it cannot be
// dropped unread ([[nodiscard]], and our targets build with -Werror=unused-result) and it has no
// default constructor, so `Result<int> r;` or `return {};` can never become a silent success.
// A Status succeeds only through `ok()`.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, EngineError> {
    using Base = tl::expected<T, EngineError>;

   public:
    using Base::Base;
    Result() = delete;
    Result(Base base) : Base(std::move(base)) {}
};

// The one way to spell a success without a value: `return ok();`.
struct Success {};

template <>
class [[nodiscard]] Result<void> : public tl::expected<void, EngineError> {
    using Base = tl::expected<void, EngineError>;

   public:
    using Base::Base;
    Result() = delete;
    Result(Base base) : Base(std::move(base)) {}
    Result(Success) : Base() {}
};

// Status of a function that returns nothing on success.
using Status = Result<void>;

inline Status ok() { return Success{}; }

inline tl::unexpected<EngineError> fail(EngineError error) { return tl::unexpected<EngineError>(std::move(error)); }

}  // namespace velmora

// VELMORA_TRY(expr): evaluate a Result/Status; on error return that error from the enclosing
// function (whose return type must be constructible from tl::unexpected<EngineError>).
// Caveat: expr is evaluated once into a hidden local; do not use inside a lambda expecting
// another return type.
#define VELMORA_TRY(expr)                                                                            \
    do {                                                                                             \
        auto&& velmora_try_result_ = (expr);                                                         \
        if (!velmora_try_result_)                                                                    \
            return ::tl::unexpected<::velmora::EngineError>(std::move(velmora_try_result_).error()); \
    } while (0)

#define VELMORA_CONCAT_INNER_(a, b) a##b
#define VELMORA_CONCAT_(a, b) VELMORA_CONCAT_INNER_(a, b)

// VELMORA_ASSIGN_OR_RETURN(lhs, expr): lhs = *expr, or return expr's error.
// Caveat: expands to two statements, so it cannot be the sole body of an unbraced if/else,
// and lhs may be a declaration (`auto x`) or an existing lvalue.
#define VELMORA_ASSIGN_OR_RETURN(lhs, expr)                                 \
    auto&& VELMORA_CONCAT_(velmora_assign_, __LINE__) = (expr);             \
    if (!VELMORA_CONCAT_(velmora_assign_, __LINE__))                        \
        return ::tl::unexpected<::velmora::EngineError>(                    \
            std::move(VELMORA_CONCAT_(velmora_assign_, __LINE__)).error()); \
    lhs = std::move(*VELMORA_CONCAT_(velmora_assign_, __LINE__))
