// The documents of results: camera-trap batch JSON ("megadet"), COCO JSON and CSV, a record at a
// time, and the library's export documents framed from those records.
#include "velmora/export.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/files.hpp"
#include "base/quoted_text.hpp"
#include "results/json_document.hpp"
#include "velmora/number_text.hpp"

namespace velmora {
namespace {

// Turns engine results into neutral records and writes those records as JSON or CSV text. An
// `export_record` overload gives the record a document name and lets a pipeline classification
// replace its detection's label, while a `run_record` overload leaves the name empty and keeps
// both. The encoders then take one record at a time, and `options.run_fields` picks between the
// library's layout and the run's layout with its extra fields. `to_megadet`, `to_coco` and
// `to_csv` frame a list of records as a whole document. The JSON encoders also append the category
// ids they write to `labels` when the caller passes a list.
std::string lower_ascii(std::string text) {
    // The category names are ASCII, and no other character lower-cases into ASCII letters that
    // could complete one of them, so ASCII lower-casing decides as full lower-casing would.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "1" is the fallback and not a match: "Car" lower-cases to "car" and gives "3", while "fox" or an
// empty label gives "1". The three ids are the keys of the `detection_categories` table in
// `to_megadet`, so the two must change together.
const char* megadet_category(const std::string& label) {
    const std::string l = lower_ascii(label);
    if (l == "person" || l == "human") return "2";
    if (l == "vehicle" || l == "car") return "3";
    return "1";
}

bool hex_digit(unsigned char c) { return std::isxdigit(c) != 0; }

// Looks for "%" followed by two hex digits.
bool holds_percent_escape(const std::string& text) {
    // The bound `i + 2 < text.size()` keeps both digit reads inside the text. In "50%2" the "%" at
    // index 2 is not tested, since no two characters follow it, and the name counts as unescaped.
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '%' && hex_digit(static_cast<unsigned char>(text[i + 1])) &&
            hex_digit(static_cast<unsigned char>(text[i + 2])))
            return true;
    return false;
}

}  // namespace

// Names in documents are valid UTF-8: a name that is not, or that holds "%" and two hex digits, is
// percent-escaped (each byte outside a well-formed sequence as %XX, each "%" as %25), so that
// percent-decoding every name that holds "%XX" gives back its bytes. The command-line tool's
// documents follow the same rule.
std::string document_name(const std::string& name) {
    // A "%" without two hex digits after it does not force escaping, so "50% off" is returned
    // unchanged.
    if (files::is_valid_utf8(name) && !holds_percent_escape(name)) return name;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const std::size_t length = files::utf8_sequence_length(p, end);
        // A length of 0 marks a byte that starts no well-formed sequence. It is escaped alone and
        // the scan resumes at the next byte, so a good character after it survives. Once a name
        // needs escaping, its "%" signs must be escaped too: byte FF followed by "%41" becomes
        // "%FF%2541", which decodes to the same four bytes.
        if (length == 0 || *p == '%') {
            out += '%';
            out += digits[*p >> 4];
            out += digits[*p & 0xF];
            ++p;
        } else {
            // A well-formed character is copied whole, so accented or non-Latin letters stay
            // readable beside escaped bytes.
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    return out;
}

namespace {

ExportBox box_of(const BBox& b) { return {b.x_min, b.y_min, b.x_max, b.y_max}; }

// `size` holds width first, then height. The capture time, `size_known` and `kind` stay at the
// record's defaults, for a caller to set where they matter.
ExportRecord picture_record(std::string file, ImageSize size) {
    ExportRecord record;
    record.file = std::move(file);
    record.width = size.first;
    record.height = size.second;
    return record;
}

}  // namespace

// The name is escaped here, once. The encoders and `to_csv` use `record.file` as it stands, so
// escaping again later would turn "%25" into "%2525".
ExportRecord export_record(const std::string& file, const DetectResult& result) {
    ExportRecord record = picture_record(document_name(file), result.image_size);
    for (const Detection& d : result.detections)
        record.detections.push_back({d.label, d.label_id, d.confidence, box_of(d.bbox), std::nullopt});
    return record;
}

// A classified animal is exported with the classifier's label, id and confidence on the detector's
// box, and the detector's own label is dropped. One record can therefore hold ids from two
// numberings, which is the case `to_coco` warns about.
ExportRecord export_record(const std::string& file, const PipelineResult& result) {
    ExportRecord record = picture_record(document_name(file), result.image_size);
    for (const PipelineDetection& p : result.detections) {
        const Detection& d = p.detection;
        if (p.classification)
            record.detections.push_back({p.classification->label, p.classification->label_id,
                                         p.classification->confidence, box_of(d.bbox), std::nullopt});
        else
            record.detections.push_back({d.label, d.label_id, d.confidence, box_of(d.bbox), std::nullopt});
    }
    return record;
}

// A run's record carries no name; for CSV, `csv_with_file` puts the name in front of the rows
// afterwards.
ExportRecord run_record(const DetectResult& result) {
    ExportRecord record = export_record(std::string(), result);
    return record;
}

// Unlike `export_record`, this keeps the detection and its classification side by side. The
// Pipeline kind matters to the CSV, where it adds three class columns.
ExportRecord run_record(const PipelineResult& result) {
    ExportRecord record = picture_record(std::string(), result.image_size);
    record.kind = RecordKind::Pipeline;
    for (const PipelineDetection& p : result.detections) {
        const Detection& d = p.detection;
        ExportDetection& out = record.detections.emplace_back(
            ExportDetection{d.label, d.label_id, d.confidence, box_of(d.bbox), std::nullopt});
        // `out` refers into the vector, so it is filled before the next `emplace_back`, which may
        // move the elements.
        if (p.classification)
            out.classification =
                ExportClass{p.classification->label, p.classification->label_id, p.classification->confidence};
    }
    return record;
}

// The whole list of classes is copied. The cut at `class_threshold` comes later, in the encoders,
// so the same record can be written with different thresholds.
ExportRecord run_record(const ClassifyResult& result) {
    ExportRecord record = picture_record(std::string(), result.image_size);
    record.kind = RecordKind::Classify;
    for (const Classification& c : result.classifications)
        record.classifications.push_back({c.label, c.label_id, c.confidence});
    return record;
}

// A recording has no picture size or box, so none is set. The class index takes the place of the
// label id, and `category` numbers it like one.
ExportRecord run_record(const AudioResult& result) {
    ExportRecord record;
    record.kind = RecordKind::Audio;
    for (const AudioSegment& s : result.segments) {
        ExportSegment& segment =
            record.segments.emplace_back(ExportSegment{s.start_time_s, s.end_time_s, s.confidence, {}});
        for (const AudioClass& c : s.classes) segment.classes.push_back({c.label, c.class_idx, c.probability});
    }
    return record;
}

// The match is exact, so "CSV" or an empty name gives no value, and the caller decides what to do
// with an unknown format.
std::optional<ExportFormat> export_format(const std::string& name) {
    if (name == "megadet") return ExportFormat::Megadet;
    if (name == "coco") return ExportFormat::Coco;
    if (name == "csv") return ExportFormat::Csv;
    return std::nullopt;
}

// Quotes a field just when it holds a comma, a quote or a line break, and doubles the quotes
// inside: say "hi" becomes "say ""hi""". `csv_with_file` depends on this form to tell a line break
// inside a field from the end of a row.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

namespace {

using json::Value;

// The f32 box of the library's export documents (its values came from f32, so this is exact).
BBox as_f32(const ExportBox& b) {
    return {static_cast<float>(b.x_min), static_cast<float>(b.y_min), static_cast<float>(b.x_max),
            static_cast<float>(b.y_max)};
}

// The number forms of a document. The library's export documents write each f32 as the shortest
// text of its widened value and compute in f32 (a box's width); the run's documents compute in f64
// from the engine's f32 values and round at review precision.
struct Numbers {
    // A reference and not a copy, so a `Numbers` must not outlive the options it was made from.
    const ExportOptions& options;
    // `review_digits` counts just at review precision; at any other precision the shortest text is
    // used and the digit count is ignored.
    std::string text(double value, int review_digits) const {
        return options.precision == DocumentPrecision::Review ? number_text::rounded(value, review_digits)
                                                              : number_text::json_f64(value);
    }
    // At review precision a confidence gets three places, a fractional coordinate four and a pixel
    // measure two. The result is a literal, so it stands in the JSON as a number without quotes.
    Value confidence(double value) const { return Value::literal(text(value, 3)); }
    Value coordinate(double value) const { return Value::literal(text(value, 4)); }
    Value pixels(double value) const { return Value::literal(text(value, 2)); }
};

// Gives the id as decimal digits. The first numbering looks at the label alone, the other two at
// the id alone, so with those two an empty label does no harm.
std::string category(const ExportOptions& options, const std::string& label, std::uint32_t label_id) {
    switch (options.numbering) {
        case Numbering::AnimalPersonVehicle:
            return megadet_category(label);
        case Numbering::LabelId:
            return std::to_string(label_id);
        case Numbering::LabelIdPlusOne:
            break;
    }
    // Widened before the addition, so that the largest id, 4294967295, gives 4294967296 and does
    // not wrap round to 0. Label id 0 gives "1".
    return std::to_string(static_cast<std::uint64_t>(label_id) + 1);
}

// A null list means that the caller does not collect labels. Repeats are kept, so two animals in
// one picture add two entries, and a missing label is recorded as an empty text.
void met(std::vector<ExportLabel>* labels, const char* kind, std::string id, const std::optional<std::string>& label) {
    if (labels != nullptr) labels->push_back({kind, std::move(id), label.value_or("")});
}

// Forms the pair [id, confidence], with the id as a string and the confidence as a number. A
// missing label counts as empty, which under the animal, person, vehicle numbering gives "1".
Value class_pair(const ExportOptions& options, const ExportClass& c, std::vector<ExportLabel>* labels) {
    const std::string id = category(options, c.label.value_or(""), c.label_id);
    met(labels, "classification", id, c.label);
    Value pair = Value::array();
    pair.push(Value::string(id));
    pair.push(Numbers{options}.confidence(c.confidence));
    return pair;
}

// Builds the object of one image. Members are written in key order whatever the order of the `set`
// calls, so moving those calls does not change the text. Boxes are corner, width and height, as
// fractions of the picture.
Value megadet_value(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels) {
    const Numbers numbers{options};
    const bool run = options.run_fields;
    Value image = Value::object();
    // The members live in a `std::map`, which does not move its elements, so this reference stays
    // valid while further members are set on `image`.
    Value& detections = image.set("detections", Value::array());
    // Starting at 0 gives a picture without detections a maximum confidence of 0.
    double best = 0.0;
    for (const ExportDetection& d : record.detections) {
        Value& detection = detections.push(Value::object());
        Value& box = detection.set("bbox", Value::array());
        const ExportBox& b = d.bbox;
        if (run) {
            // The width is subtracted first and rounded afterwards. At review precision, edges
            // 0.10004 and 0.40006 give the width 0.3000, where subtracting the rounded edges would
            // give 0.3001.
            for (double v : {b.x_min, b.y_min, b.x_max - b.x_min, b.y_max - b.y_min}) box.push(numbers.coordinate(v));
        } else {
            // The subtraction must stay in f32: done in f64, the shortest text of the width could
            // show different last digits.
            const BBox f = as_f32(b);
            for (float v : {f.x_min, f.y_min, f.x_max - f.x_min, f.y_max - f.y_min}) box.push(Value::number(v));
        }
        const std::string id = category(options, d.label, d.label_id);
        met(labels, "detection", id, d.label);
        detection.set("category", Value::string(id));
        detection.set("conf", run ? numbers.confidence(d.confidence) : Value::number(static_cast<float>(d.confidence)));
        // The format wants a list of pairs, though a detection here has at most one.
        if (d.classification)
            detection.set("classifications", Value::array()).push(class_pair(options, *d.classification, labels));
        if (d.confidence > best) best = d.confidence;  // NaN never compares greater
    }
    // The library's image ends here, with its file name. The run's image has no name in it, and
    // goes on to the capture time and size.
    if (!run) {
        image.set("file", Value::string(record.file));
        image.set("max_detection_conf", Value::number(static_cast<float>(best)));
        return image;
    }
    // The array is written even when no class reaches the threshold, so a classified picture can
    // be told from one that was not classified. A confidence equal to the threshold is kept, and
    // NaN is dropped because the comparison fails.
    if (record.kind == RecordKind::Classify) {
        Value& classes = image.set("classifications", Value::array());
        for (const ExportClass& c : record.classifications)
            if (c.confidence >= options.class_threshold) classes.push(class_pair(options, c, labels));
    }
    // An unknown capture time is written as null, while an unknown size leaves both members out,
    // so that a width of 0 is not taken for a measurement.
    image.set("datetime", record.datetime ? Value::string(*record.datetime) : Value::null());
    if (record.size_known) {
        image.set("width", Value::integer(record.width));
        image.set("height", Value::integer(record.height));
    }
    image.set("max_detection_conf", numbers.confidence(best));
    return image;
}

// A picture's annotations without the ids that its document gives them.
std::vector<Value> coco_annotations(const ExportRecord& record, const ExportOptions& options,
                                    std::vector<ExportLabel>* labels) {
    const Numbers numbers{options};
    std::vector<Value> annotations;
    // Each detection gives exactly one annotation, in order. `to_coco` matches annotation i with
    // detection i, so skipping a detection here would pair later ones with the wrong label.
    for (const ExportDetection& d : record.detections) {
        Value annotation = Value::object();
        const std::string id = category(options, d.label, d.label_id);
        met(labels, "coco", id, d.label);
        if (options.run_fields) {
            const double W = record.width, H = record.height;
            const ExportBox& b = d.bbox;
            // Fractions become pixels: on a picture 1920 wide, edges 0.25 and 0.75 give x 480 and
            // width 960.
            const Value box[] = {numbers.pixels(b.x_min * W), numbers.pixels(b.y_min * H),
                                 numbers.pixels((b.x_max - b.x_min) * W), numbers.pixels((b.y_max - b.y_min) * H)};
            // The area of the box as written, so that a reader computing it from the box agrees.
            const double w = std::strtod(box[2].write().c_str(), nullptr),
                         h = std::strtod(box[3].write().c_str(), nullptr);
            Value& written = annotation.set("bbox", Value::array());
            for (const Value& v : box) written.push(v);
            // At review precision, a box of 10.126 by 20 pixels is written as 10.13 by 20, and its
            // area as 202.6, not 202.52.
            annotation.set("area", numbers.pixels(w * h));
            if (d.classification) {
                // The species is the annotation's category; the detection's stays beside it.
                const ExportClass& c = *d.classification;
                // Species ids start at 1001 for class 0, which keeps them apart from detector ids
                // as long as those stay at 1000 or below. The sum is made in 64 bits, so a large
                // class id does not wrap.
                const std::string species = std::to_string(std::uint64_t{1000} + c.label_id + 1);
                met(labels, "coco-classification", species, c.label);
                annotation.set("category_id", Value::literal(species));
                annotation.set("score", numbers.confidence(c.confidence));
                annotation.set("detection_category_id", Value::literal(id));
                annotation.set("detection_score", numbers.confidence(d.confidence));
            } else {
                // `category` returns nothing but digits, so its text can stand as a bare number.
                // Here ids are numbers, where the megadet form writes them as strings.
                annotation.set("category_id", Value::literal(id));
                annotation.set("score", numbers.confidence(d.confidence));
            }
        } else {
            const float W = static_cast<float>(record.width), H = static_cast<float>(record.height);
            const BBox f = as_f32(d.bbox);
            // Position and size are computed in f32 throughout, and the area comes from the same
            // unrounded width and height. Edges 0.25 and 0.75 on a width of 400 give x 100 and
            // width 200.
            const float x = f.x_min * W, y = f.y_min * H;
            const float w = (f.x_max - f.x_min) * W, h = (f.y_max - f.y_min) * H;
            annotation.set("area", Value::number(w * h));
            Value& box = annotation.set("bbox", Value::array());
            for (float v : {x, y, w, h}) box.push(Value::number(v));
            annotation.set("category_id", Value::literal(id));
            annotation.set("iscrowd", Value::integer(0));
            annotation.set("score", Value::number(static_cast<float>(d.confidence)));
        }
        annotations.push_back(std::move(annotation));
    }
    return annotations;
}

// The columns after "file": the library's table has a row per detection and no more; a run's table
// has a status, the category, and the failure, then for a picture its capture time and size (the
// run's writer puts the picture's deployment and event between the two, see `csv_with_file`).
std::vector<std::string> csv_columns(RecordKind kind, const ExportOptions& options) {
    // The library's table has the same columns whatever the record's kind.
    if (!options.run_fields) return {"label", "confidence", "x_min", "y_min", "x_max", "y_max"};
    std::vector<std::string> columns;
    // The order of the names must match the order in which `encode_csv` fills a row, and the
    // status must stay first, because the row for an empty file writes "empty" into field 0.
    switch (kind) {
        case RecordKind::Classify:
            columns = {"status", "category", "label", "confidence", "failure"};
            break;
        case RecordKind::Audio:
            // Returns early, because a recording has no capture time, width or height columns.
            return {"status", "start_s", "end_s", "category", "label", "confidence", "failure"};
        case RecordKind::Pipeline:
            columns = {"status", "category",       "label",       "confidence",       "x_min",  "y_min", "x_max",
                       "y_max",  "class_category", "class_label", "class_confidence", "failure"};
            break;
        case RecordKind::Detect:
            columns = {"status", "category", "label", "confidence", "x_min", "y_min", "x_max", "y_max", "failure"};
            break;
    }
    // Width and height must remain the last two columns: `csv_header` and `csv_with_file` both
    // count back from the end to place the deployment and event.
    columns.insert(columns.end(), {"datetime", "width", "height"});
    return columns;
}

// The fields that close every row of a picture's record in a run's table: its capture time and size.
std::vector<std::string> picture_fields(const ExportRecord& record, const ExportOptions& options) {
    // Gives three fields for a picture and none otherwise, matching the columns that `csv_columns`
    // appends. An unknown time or size becomes an empty field, so the count stays the same and the
    // columns stay aligned.
    if (!options.run_fields || record.kind == RecordKind::Audio) return {};
    return {record.datetime.value_or(""), record.size_known ? std::to_string(record.width) : "",
            record.size_known ? std::to_string(record.height) : ""};
}

// Quoting happens here, so callers pass plain text. A field quoted beforehand would be quoted
// twice.
void add_row(std::string& out, const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ',';
        out += csv_field(fields[i]);
    }
    out += '\n';
}

}  // namespace

// The record comes out on one line, without a line break at its end.
std::string encode_megadet(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels) {
    return megadet_value(record, options, labels).write_compact();
}

// The annotations carry no `id` or `image_id`, since those count through a whole document and one
// record cannot know them.
std::string encode_coco(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>* labels) {
    Value image = Value::object();
    Value& annotations = image.set("annotations", Value::array());
    for (Value& a : coco_annotations(record, options, labels)) annotations.push(std::move(a));
    image.set("width", Value::integer(record.width));
    image.set("height", Value::integer(record.height));
    return image.write_compact();
}

std::string encode_record(ExportFormat format, const ExportRecord& record, const ExportOptions& options,
                          std::vector<ExportLabel>* labels) {
    // The switch has no default, so a compiler can warn when a new format is not handled.
    switch (format) {
        case ExportFormat::Coco:
            return encode_coco(record, options, labels);
        case ExportFormat::Csv:
            return encode_csv(record, options, labels);
        case ExportFormat::Megadet:
            break;
    }
    return encode_megadet(record, options, labels);
}

std::string csv_header(RecordKind kind, const ExportOptions& options) {
    std::string out = "file";
    std::vector<std::string> columns = csv_columns(kind, options);
    // The header of a run's picture table ends in "datetime,deployment,event,width,height". The
    // rows of `encode_csv` lack the middle two, so `csv_with_file` must be given them in `placed`,
    // or the rows come out two fields short.
    if (options.run_fields && kind != RecordKind::Audio) columns.insert(columns.end() - 2, {"deployment", "event"});
    for (const std::string& column : columns) out += "," + column;
    return out + "\n";
}

// Writes rows without the file column, which `csv_with_file` adds in front. The list of labels is
// not filled for this format.
std::string encode_csv(const ExportRecord& record, const ExportOptions& options, std::vector<ExportLabel>*) {
    std::string out;
    // In the library's layout a record without detections gives no row, and so an empty text; the
    // run's layout below gives it one row instead.
    if (!options.run_fields) {
        for (const ExportDetection& d : record.detections) {
            std::vector<std::string> row{d.label};
            const BBox f = as_f32(d.bbox);
            for (float v : {static_cast<float>(d.confidence), f.x_min, f.y_min, f.x_max, f.y_max})
                row.push_back(number_text::fixed(static_cast<double>(v), 6));
            add_row(out, row);
        }
        return out;
    }
    const Numbers numbers{options};
    const std::vector<std::string> picture = picture_fields(record, options);
    // Each row of a picture repeats its capture time and size, so a row can be read on its own.
    auto add_picture_row = [&](std::vector<std::string> row) {
        row.insert(row.end(), picture.begin(), picture.end());
        add_row(out, row);
    };
    auto confidence = [&](double v) { return numbers.text(v, 3); };
    auto coordinate = [&](double v) { return numbers.text(v, 4); };
    auto id = [&](const std::string& label, std::uint32_t label_id) { return category(options, label, label_id); };
    switch (record.kind) {
        case RecordKind::Detect:
        case RecordKind::Pipeline:
            for (const ExportDetection& d : record.detections) {
                std::vector<std::string> row{"ok",
                                             id(d.label, d.label_id),
                                             d.label,
                                             confidence(d.confidence),
                                             coordinate(d.bbox.x_min),
                                             coordinate(d.bbox.y_min),
                                             coordinate(d.bbox.x_max),
                                             coordinate(d.bbox.y_max)};
                // An unclassified detection still gets three empty class fields. Without them its
                // failure, time and size would slide under the wrong headings.
                if (record.kind == RecordKind::Pipeline) {
                    if (d.classification) {
                        const ExportClass& c = *d.classification;
                        row.insert(row.end(), {id(c.label.value_or(""), c.label_id), c.label.value_or(""),
                                               confidence(c.confidence)});
                    } else {
                        row.insert(row.end(), {"", "", ""});
                    }
                }
                // The failure column, empty because these rows have the status "ok".
                row.emplace_back();
                add_picture_row(std::move(row));
            }
            break;
        case RecordKind::Classify:
            // A confidence equal to the threshold is listed. When no class reaches it, `out` stays
            // empty and the picture gets the "empty" row below.
            for (const ExportClass& c : record.classifications)
                if (c.confidence >= options.class_threshold)
                    add_picture_row({"ok", id(c.label.value_or(""), c.label_id), c.label.value_or(""),
                                     confidence(c.confidence), ""});
            break;
        case RecordKind::Audio:
            for (const ExportSegment& s : record.segments) {
                // Times are written in full, whatever the precision chosen for confidences.
                const std::string start = number_text::json_f64(s.start_s), end = number_text::json_f64(s.end_s);
                // A segment without classes gets one row with its own confidence. With classes it
                // gets one row for each, showing the class's confidence in place of the segment's.
                if (s.classes.empty()) add_row(out, {"ok", start, end, "", "", confidence(s.confidence), ""});
                for (const ExportClass& c : s.classes)
                    add_row(out, {"ok", start, end, id(c.label.value_or(""), c.label_id), c.label.value_or(""),
                                  confidence(c.confidence), ""});
            }
            break;
    }
    if (out.empty()) {  // a file with nothing to list still has its row
        // The picture's fields are taken off the count because `add_picture_row` puts them back. A
        // Detect record has 9 + 3 = 12 columns, so 9 fields are made here and 3 are appended; an
        // Audio record has 7 and nothing is appended.
        std::vector<std::string> row(csv_columns(record.kind, options).size() - picture.size(), "");
        row[0] = "empty";
        add_picture_row(std::move(row));
    }
    return out;
}

// The category table is fixed and is written even when no image uses it. No labels are collected,
// hence the null list.
std::string to_megadet(const std::vector<ExportRecord>& records, const std::string& model_id) {
    const ExportOptions options;
    Value document = Value::object();
    Value& categories = document.set("detection_categories", Value::object());
    categories.set("1", Value::string("animal"));
    categories.set("2", Value::string("person"));
    categories.set("3", Value::string("vehicle"));
    Value& images = document.set("images", Value::array());
    for (const ExportRecord& record : records) images.push(megadet_value(record, options, nullptr));
    Value& info = document.set("info", Value::object());
    info.set("detector", Value::string(model_id));
    info.set("format_version", Value::string("1.5"));
    return document.write();
}

std::string to_coco(const std::vector<ExportRecord>& records) {
    ExportOptions options;
    // With this numbering an annotation's category is the plain label id, the same key that
    // `names` uses below, so each category id in the annotations has its entry in `categories`.
    options.numbering = Numbering::LabelId;
    Value document = Value::object();
    Value& annotations = document.set("annotations", Value::array());
    Value& categories = document.set("categories", Value::array());
    Value& images = document.set("images", Value::array());
    // An ordered map, so the categories come out by ascending id and not in the order they were
    // met.
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, bool> warned;
    // Both counters run through the whole document and are raised before use, so ids start at 1. A
    // record without detections still takes an image id.
    std::uint64_t image_id = 0, annotation_id = 0;
    for (const ExportRecord& record : records) {
        ++image_id;
        Value& image = images.push(Value::object());
        image.set("file_name", Value::string(record.file));
        image.set("height", Value::integer(record.height));
        image.set("id", Value::integer(image_id));
        image.set("width", Value::integer(record.width));
        std::vector<Value> encoded = coco_annotations(record, options, nullptr);
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            const ExportDetection& d = record.detections[i];
            // `emplace` leaves an existing entry alone, so the first label seen for an id is the
            // one that names the category.
            auto [known, inserted] = names.emplace(d.label_id, d.label);
            // Warns once for each id. If id 0 is first "animal" and then "fox" twice, one warning
            // is printed and category 0 stays "animal".
            if (!inserted && known->second != d.label && !warned[d.label_id]) {
                warned[d.label_id] = true;
                std::fprintf(stderr,
                             "warning: to_coco label_id=%u collision — first-seen label %s kept; subsequent label %s "
                             "dropped. This typically indicates mixing detector and classifier namespaces in pipeline "
                             "output; see to_coco doc for the namespace invariant.\n",
                             d.label_id, quoted_text(known->second).c_str(), quoted_text(d.label).c_str());
            }
            Value& annotation = annotations.push(std::move(encoded[i]));
            annotation.set("id", Value::integer(++annotation_id));
            annotation.set("image_id", Value::integer(image_id));
        }
    }
    for (const auto& [id, name] : names) {
        Value& category = categories.push(Value::object());
        category.set("id", Value::integer(id));
        category.set("name", Value::string(name));
    }
    return document.write();
}

// Goes through the rows character by character, because a quoted field may contain line breaks and
// splitting on them would put the name inside a field. `placed` is inserted as it stands, so it
// must already be CSV text. Empty `rows` give an empty result.
std::string csv_with_file(const std::string& file, const std::string& rows, const std::string& placed) {
    const std::string prefix = csv_field(file) + ",";
    std::string out;
    bool quoted = false, row_start = true;
    for (char c : rows) {
        if (row_start) out += prefix;
        if (c == '\n' && !quoted && !placed.empty()) {
            // The row's last two fields are a picture's width and height: digits, no comma.
            const std::size_t height = out.rfind(',');
            // Finds the second comma from the end and inserts before it: with `placed` "A,B", a
            // row ending "T,640,480" becomes "T,A,B,640,480". `out` ends with the current row at
            // this point, because its line break has not been added yet.
            out.insert(out.rfind(',', height - 1), "," + placed);
        }
        out += c;
        if (c == '"') quoted = !quoted;  // a doubled quote inside a field toggles twice
        // A line break inside quotes does not start a row, so no name is put after it.
        row_start = c == '\n' && !quoted;
    }
    return out;
}

// The library's table has one header for the document, and its rows hold the file name in front of
// the detection's fields.
std::string to_csv(const std::vector<ExportRecord>& records) {
    const ExportOptions options;
    std::string out = csv_header(RecordKind::Detect, options);
    for (const ExportRecord& record : records) out += csv_with_file(record.file, encode_csv(record, options, nullptr));
    return out;
}

}  // namespace velmora
