// The export documents: camera-trap batch JSON ("megadet"), COCO JSON and CSV.
#include "velmora/export.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/files.hpp"
#include "base/quoted_text.hpp"
#include "results/json_document.hpp"
#include "velmora/number_text.hpp"

namespace velmora {
namespace {

std::string lower_ascii(std::string text) {
    // The category names are ASCII, and no other character lower-cases into ASCII letters that
    // could complete one of them, so ASCII lower-casing decides as full lower-casing would.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

const char* megadet_category(const std::string& label) {
    const std::string l = lower_ascii(label);
    if (l == "person" || l == "human") return "2";
    if (l == "vehicle" || l == "car") return "3";
    return "1";
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool hex_digit(unsigned char c) { return std::isxdigit(c) != 0; }

bool holds_percent_escape(const std::string& text) {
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
    if (files::is_valid_utf8(name) && !holds_percent_escape(name)) return name;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        const std::size_t length = files::utf8_sequence_length(p, end);
        if (length == 0 || *p == '%') {
            out += '%';
            out += digits[*p >> 4];
            out += digits[*p & 0xF];
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
    return out;
}

ExportRecord export_record(const std::string& file, const DetectResult& result) {
    ExportRecord record{document_name(file), result.image_size.first, result.image_size.second, {}};
    for (const Detection& d : result.detections)
        record.detections.push_back({d.label, d.label_id, d.confidence, d.bbox});
    return record;
}

ExportRecord export_record(const std::string& file, const PipelineResult& result) {
    ExportRecord record{document_name(file), result.image_size.first, result.image_size.second, {}};
    for (const PipelineDetection& p : result.detections) {
        const Detection& d = p.detection;
        if (p.classification)
            record.detections.push_back(
                {p.classification->label, p.classification->label_id, p.classification->confidence, d.bbox});
        else
            record.detections.push_back({d.label, d.label_id, d.confidence, d.bbox});
    }
    return record;
}

std::string to_megadet(const std::vector<ExportRecord>& records, const std::string& model_id) {
    using json::Value;
    Value document = Value::object();
    Value& categories = document.set("detection_categories", Value::object());
    categories.set("1", Value::string("animal"));
    categories.set("2", Value::string("person"));
    categories.set("3", Value::string("vehicle"));
    Value& images = document.set("images", Value::array());
    for (const ExportRecord& record : records) {
        Value& image = images.push(Value::object());
        Value& detections = image.set("detections", Value::array());
        float best = 0.0f;
        for (const ExportDetection& d : record.detections) {
            Value& detection = detections.push(Value::object());
            Value& box = detection.set("bbox", Value::array());
            box.push(Value::number(d.bbox.x_min));
            box.push(Value::number(d.bbox.y_min));
            box.push(Value::number(d.bbox.x_max - d.bbox.x_min));
            box.push(Value::number(d.bbox.y_max - d.bbox.y_min));
            detection.set("category", Value::string(megadet_category(d.label)));
            detection.set("conf", Value::number(d.confidence));
            if (d.confidence > best) best = d.confidence;  // NaN never compares greater
        }
        image.set("file", Value::string(record.file));
        image.set("max_detection_conf", Value::number(best));
    }
    Value& info = document.set("info", Value::object());
    info.set("detector", Value::string(model_id));
    info.set("format_version", Value::string("1.5"));
    return document.write();
}

std::string to_coco(const std::vector<ExportRecord>& records) {
    using json::Value;
    Value document = Value::object();
    Value& annotations = document.set("annotations", Value::array());
    Value& categories = document.set("categories", Value::array());
    Value& images = document.set("images", Value::array());
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, bool> warned;
    std::uint64_t image_id = 0, annotation_id = 0;
    for (const ExportRecord& record : records) {
        ++image_id;
        Value& image = images.push(Value::object());
        image.set("file_name", Value::string(record.file));
        image.set("height", Value::integer(record.height));
        image.set("id", Value::integer(image_id));
        image.set("width", Value::integer(record.width));
        const float W = static_cast<float>(record.width), H = static_cast<float>(record.height);
        for (const ExportDetection& d : record.detections) {
            auto [known, inserted] = names.emplace(d.label_id, d.label);
            if (!inserted && known->second != d.label && !warned[d.label_id]) {
                warned[d.label_id] = true;
                std::fprintf(stderr,
                             "warning: to_coco label_id=%u collision — first-seen label %s kept; subsequent label %s "
                             "dropped. This typically indicates mixing detector and classifier namespaces in pipeline "
                             "output; see to_coco doc for the namespace invariant.\n",
                             d.label_id, quoted_text(known->second).c_str(), quoted_text(d.label).c_str());
            }
            const float x = d.bbox.x_min * W, y = d.bbox.y_min * H;
            const float w = (d.bbox.x_max - d.bbox.x_min) * W, h = (d.bbox.y_max - d.bbox.y_min) * H;
            Value& annotation = annotations.push(Value::object());
            annotation.set("area", Value::number(w * h));
            Value& box = annotation.set("bbox", Value::array());
            for (float v : {x, y, w, h}) box.push(Value::number(v));
            annotation.set("category_id", Value::integer(d.label_id));
            annotation.set("id", Value::integer(++annotation_id));
            annotation.set("image_id", Value::integer(image_id));
            annotation.set("iscrowd", Value::integer(0));
            annotation.set("score", Value::number(d.confidence));
        }
    }
    for (const auto& [id, name] : names) {
        Value& category = categories.push(Value::object());
        category.set("id", Value::integer(id));
        category.set("name", Value::string(name));
    }
    return document.write();
}

std::string to_csv(const std::vector<ExportRecord>& records) {
    std::string out = "file,label,confidence,x_min,y_min,x_max,y_max\n";
    for (const ExportRecord& record : records) {
        for (const ExportDetection& d : record.detections) {
            out += csv_field(record.file);
            out += ',';
            out += csv_field(d.label);
            for (float v : {d.confidence, d.bbox.x_min, d.bbox.y_min, d.bbox.x_max, d.bbox.y_max}) {
                out += ',';
                out += number_text::fixed(static_cast<double>(v), 6);
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace velmora
