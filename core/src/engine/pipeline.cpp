// The detect-and-classify pipeline: which model pairs may be chained, and the run on one picture.
#include <cctype>
#include <cmath>
#include <cstring>

#include "engine/operation_support.hpp"
#include "engine/operations.hpp"
#include "velmora/catalog.hpp"
#include "velmora/log.hpp"

namespace velmora {
namespace {

std::string slot_text(std::optional<ModelType> slot) {
    return slot ? std::string("Some(") + model_type_variant(*slot) + ")" : std::string("None");
}

// The first entry with the id decides. An id that is not in the catalog gives nullopt, which
// check_pipeline_models takes as nothing to judge.
std::optional<ModelType> catalog_type(const std::vector<CatalogEntry>& catalog, const std::string& id) {
    for (const CatalogEntry& entry : catalog)
        if (entry.info.id == id) return entry.model_type;
    return std::nullopt;
}

// Pixel bound of a crop edge: rounded half away from zero, negative values to 0, capped at `size`.
std::uint32_t crop_edge(float fraction, std::uint32_t size) {
    // For example, 0.5 of 5 pixels is 2.5 and becomes 3, and 1.2 of 640 is 768 and is capped at
    // 640 below.
    const float pixels = std::round(fraction * static_cast<float>(size));
    if (!(pixels > 0.0f)) return 0;  // negative, zero or NaN
    // This has to come before the cast: converting a float too large for the integer type, or
    // infinity, is undefined.
    if (pixels >= static_cast<float>(size)) return size;
    return static_cast<std::uint32_t>(pixels);
}

// The rectangle must lie inside the image, as nothing is checked here; run_pipeline_on ensures it
// by capping the edges with crop_edge. Pixels are 3 bytes, so x0 = 10 and width = 20 copy 60 bytes
// from byte 30 of each row.
RgbImage crop(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height) {
    RgbImage out = RgbImage::allocate(width, height);
    for (std::uint32_t y = 0; y < height; ++y) std::memcpy(out.row(y), image.row(y0 + y) + x0 * 3, width * 3);
    return out;
}

// Ignores case one byte at a time. In the "C" locale only ASCII letters fold, so accented letters
// in UTF-8 must match exactly.
bool same_label(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, which a plain char may
        // hold for bytes above 127.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// An empty list matches nothing. In CropSelection::selects an empty `except` therefore excludes
// nothing, while an `only` that is set but empty selects nothing.
bool listed(const std::vector<std::string>& labels, const std::string& label) {
    for (const std::string& candidate : labels)
        if (same_label(candidate, label)) return true;
    return false;
}

}  // namespace

bool CropSelection::selects(const Detection& detection) const {
    // Written as a negation so that a NaN confidence is refused too. A confidence equal to the
    // minimum passes.
    if (!(detection.confidence >= min_confidence)) return false;
    if (only && !listed(*only, detection.label)) return false;
    // `except` has the last word: a label in both lists is not selected.
    return !listed(except, detection.label);
}

// Judges the types alone, and the order of the tests decides which reason is reported when several
// apply. Either slot may be empty, but not both.
Status check_pipeline_pair(std::optional<ModelType> d, std::optional<ModelType> c) {
    auto incompatible = [&](const char* reason) {
        return fail(EngineError::incompatible_pipeline(slot_text(d), slot_text(c), reason));
    };
    const char* not_a_pair = "classifier slot must be an image classifier and detector slot must be a detector";
    // Comparing an empty optional with a value is simply false, so this can run before the slots
    // are known to be filled.
    if (d == ModelType::AudioClassifier || c == ModelType::AudioClassifier)
        return incompatible("audio classifiers are not supported by the Phase 4.2 pipeline matrix");
    if (!d) {
        if (!c) return fail(EngineError::empty_pipeline());
        if (*c == ModelType::Classifier) return ok();
        return incompatible(not_a_pair);
    }
    // A detector slot on its own accepts every type that gets this far except Classifier, so
    // overhead and audio detectors pass here although they are refused in front of a classifier.
    if (!c) {
        if (*d == ModelType::Classifier) return incompatible("classifier cannot produce regions");
        return ok();
    }
    // The only accepted pair with both slots filled; the tests after it just pick the reason. The
    // last one catches pairs such as Detector with Detector, whose classifier slot holds no
    // classifier.
    if (*d == ModelType::Detector && *c == ModelType::Classifier) return ok();
    if (*d == ModelType::OverheadDetector && *c == ModelType::Classifier)
        return incompatible("point detection produces dot, no crop");
    if (*d == ModelType::Classifier) return incompatible("classifier cannot produce regions");
    if (*d == ModelType::AudioDetector && *c == ModelType::Classifier) return incompatible("modality mismatch");
    return incompatible(not_a_pair);
}

Status check_pipeline_models(const std::filesystem::path& model_dir, const std::string& detector_id,
                             const std::string& classifier_id) {
    const std::vector<CatalogEntry> catalog = scan_catalog(model_dir);
    const std::optional<ModelType> d = catalog_type(catalog, detector_id);
    const std::optional<ModelType> c = catalog_type(catalog, classifier_id);
    // A pair is judged only when the catalog knows both ids; otherwise it passes.
    if (!d || !c) return ok();
    return check_pipeline_pair(d, c);
}

Result<PipelineResult> run_pipeline(const std::filesystem::path& model_dir, const ModelHandle& detector,
                                    const std::string& detector_id, const ModelHandle& classifier,
                                    const std::string& classifier_id, const std::string& path,
                                    const DetectOptions& options, std::optional<std::uint32_t> top_k,
                                    const CropSelection& crops) {
    // The pair is checked before the picture is read. run_pipeline_on does not repeat this check,
    // so its other callers must make it themselves.
    VELMORA_TRY(check_pipeline_models(model_dir, detector_id, classifier_id));
    ImageSource picture = ImageSource::from_path(path);
    picture.orientation = options.exif_orientation;
    return run_pipeline_on(model_dir, detector, detector_id, classifier, classifier_id, picture, path, options, top_k,
                           crops);
}

Result<PipelineResult> run_pipeline_on(const std::filesystem::path&, const ModelHandle& detector,
                                       const std::string& detector_id, const ModelHandle& classifier,
                                       const std::string& classifier_id, const ImageSource& picture,
                                       const std::string& path, const DetectOptions& options,
                                       std::optional<std::uint32_t> top_k, const CropSelection& crops) {
    // Started before decoding, so the reported time covers decoding, detection and all crops.
    Stopwatch stopwatch;
    // The picture is decoded once and both the detector and the crops use it: the same pixels a
    // second decode would give, for half the decoding work.
    std::optional<RgbImage> storage;
    VELMORA_ASSIGN_OR_RETURN(const RgbImage* image, full_picture(picture, storage));
    // A failed detection ends the whole run, unlike a failed classification further down, which
    // costs only that one detection its class.
    VELMORA_ASSIGN_OR_RETURN(DetectResult detected,
                             detect_picture(detector, ImageSource::from_decoded(*image), options));

    PipelineResult result;
    result.pipeline_id = "adhoc:" + detector_id + "+" + classifier_id;
    result.image_size = detected.image_size;
    result.model_type = model_type_of(detector.manifest());
    const std::uint32_t W = image->width, H = image->height;
    std::size_t classified_crops = 0;
    for (std::size_t i = 0; i < detected.detections.size(); ++i) {
        Detection& detection = detected.detections[i];
        // The detection is moved out here, so from this point on only item.detection may be read.
        PipelineDetection item{std::move(detection), std::nullopt};
        // Unselected detections stay in the result without a class, so the result has one item per
        // detection, in the detector's order.
        if (!crops.selects(item.detection)) {
            result.detections.push_back(std::move(item));
            continue;
        }
        const BBox& b = item.detection.bbox;
        const std::uint32_t x0 = crop_edge(b.x_min, W), y0 = crop_edge(b.y_min, H);
        const std::uint32_t x1 = crop_edge(b.x_max, W), y1 = crop_edge(b.y_max, H);
        // The edges are unsigned, so a reversed box would wrap to a huge size without these tests;
        // x0 = 300 and x1 = 290 give width 0. For W = 640, x_min = 0.25 and x_max = 0.5 give edges
        // 160 and 320 and a width of 160.
        const std::uint32_t cw = x1 > x0 ? x1 - x0 : 0, ch = y1 > y0 ? y1 - y0 : 0;
        if (cw < 2 || ch < 2) {
            log::debug("velmora_engine::pipeline",
                       "detection " + std::to_string(i) + " of " + path + " left unclassified: its crop of " +
                           std::to_string(cw) + "x" + std::to_string(ch) + " pixels is smaller than 2x2",
                       {{"path", path}, {"detection", std::uint64_t{i}}});
        } else {
            const RgbImage region = crop(*image, x0, y0, cw, ch);
            // Counted before the outcome is known, so the closing log line includes crops whose
            // classification failed.
            ++classified_crops;
            Result<ClassifyResult> classified = classify_picture(classifier, ImageSource::from_decoded(region), top_k);
            // Only the first classification is kept, whatever top_k asked for. A successful run
            // with no classifications leaves the item without a class and logs nothing.
            if (classified && !classified->classifications.empty()) {
                item.classification = std::move(classified->classifications.front());
            } else if (!classified) {
                log::debug("velmora_engine::pipeline",
                           "detection " + std::to_string(i) + " of " + path +
                               " left unclassified: " + classified.error().message(),
                           {{"path", path}, {"detection", std::uint64_t{i}}});
            }
        }
        result.detections.push_back(std::move(item));
    }
    log::debug("velmora_engine::pipeline",
               "the classifier ran on " + std::to_string(classified_crops) + " of " +
                   std::to_string(result.detections.size()) + " detections' crops of " + path,
               {{"path", path}, {"classified", std::uint64_t{classified_crops}}});
    result.processing_time_ms = stopwatch.elapsed_ms();
    return result;
}

}  // namespace velmora
