// Results drawn onto their pictures, what a drawing shows, and the names drawings are written under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/capture.hpp"
#include "velmora/error.hpp"
#include "velmora/records.hpp"

namespace velmora {

struct VizMark {
    std::string label;
    BBox bbox;
    float confidence = 0;
};

enum class VizStyle { Boxes, Dots };

// How a box's label is drawn. Plain: text in the box's colour without a background, from the box's
// left edge above it (visualize()'s drawings, fixed pixel for pixel). Review: the text in black or
// white, whichever stands out, on a filled rectangle of the box's colour kept whole inside the
// picture (the command-line tool's drawings, made to be read on busy pictures).
enum class LabelStyle { Plain, Review };

std::vector<VizMark> viz_marks(const DetectResult& result);
std::vector<VizMark> viz_marks(const ClassifyResult& result);
std::vector<VizMark> viz_marks(const PipelineResult& result);
VizStyle viz_style(ModelType type);

struct RenderedPicture {
    std::vector<std::uint8_t> bytes;
    bool jpeg = false;
};

// Decodes the picture, draws the marks and encodes it (JPEG quality 75 for .jpg/.jpeg, else PNG).
// The marks are drawn on the picture as stored, or as its EXIF Orientation displays it: the frame
// the result's boxes are in.
Result<RenderedPicture> render_item(const std::filesystem::path& path, const std::vector<VizMark>& marks,
                                    bool show_labels, VizStyle style, LabelStyle label_style,
                                    ExifOrientation exif_orientation = ExifOrientation::Ignore);

// A small picture for a page: the whole picture or one region of it (`crop`, widened on each side
// by `margin` times its size), scaled down so that its longer side is at most `max_side` pixels,
// with the marks drawn on it at that size (labels in the review style); always a JPEG.
struct ThumbnailSpec {
    std::uint32_t max_side = 320;
    std::optional<BBox> crop;
    float margin = 0.1f;
    bool show_labels = true;
    VizStyle style = VizStyle::Boxes;
    ExifOrientation exif_orientation = ExifOrientation::Ignore;
};
Result<RenderedPicture> render_thumbnail(const std::filesystem::path& path, const std::vector<VizMark>& marks,
                                         const ThumbnailSpec& spec);

// Copies of results with only the detections at or above `threshold`, order kept (what a review
// drawing shows; the results themselves keep every detection).
DetectResult keep_confident(const DetectResult& result, float threshold);
PipelineResult keep_confident(const PipelineResult& result, float threshold);

// The command-line tool's review drawing of a result: its detections at or above `threshold` (a
// classification's top class, whatever its confidence), labelled in the review style, on the
// picture turned as the run analysed it.
Result<RenderedPicture> render_review(const std::filesystem::path& path, const DetectResult& result, float threshold,
                                      ExifOrientation exif_orientation);
Result<RenderedPicture> render_review(const std::filesystem::path& path, const PipelineResult& result, float threshold,
                                      ExifOrientation exif_orientation);
Result<RenderedPicture> render_review(const std::filesystem::path& path, const ClassifyResult& result,
                                      ExifOrientation exif_orientation);

// The names of the files one visualize or visualize_audio call writes: a name that an earlier item
// of the same call already took gets a numbered alternative ("a_2_viz.jpg" after "a_viz.jpg", the
// layer prefix "a_2" after "a"), so that no drawing overwrites another.
class DrawingNames {
   public:
    // `stem` and `suffix` make the wanted name (stem + suffix); returns the name to write.
    std::filesystem::path claim(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& suffix);

   private:
    std::set<std::filesystem::path> taken_;
};

}  // namespace velmora
