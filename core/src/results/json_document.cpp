#include "results/json_document.hpp"

#include <cstdio>

#include "velmora/number_text.hpp"

namespace velmora::json {
namespace {

void write_string(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

Value Value::number(float value) {
    Value v;
    v.text_ = number_text::json(value);
    return v;
}

Value Value::integer(std::uint64_t value) {
    Value v;
    v.text_ = std::to_string(value);
    return v;
}

Value Value::literal(std::string text) {
    Value v;
    v.text_ = std::move(text);
    return v;
}

Value Value::string(std::string text) {
    Value v;
    v.kind_ = Kind::String;
    v.text_ = std::move(text);
    return v;
}

Value Value::array() {
    Value v;
    v.kind_ = Kind::Array;
    return v;
}

Value Value::object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

Value& Value::push(Value value) {
    items_.push_back(std::move(value));
    return items_.back();
}

Value& Value::set(const std::string& key, Value value) { return members_[key] = std::move(value); }

std::string Value::write() const {
    std::string out;
    write(out, 0);
    return out;
}

std::string Value::write_compact() const {
    std::string out;
    write_compact(out);
    return out;
}

void Value::write_compact(std::string& out) const {
    switch (kind_) {
        case Kind::Literal:
            out += text_;
            return;
        case Kind::String:
            write_string(out, text_);
            return;
        case Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& item : items_) {
                if (!first) out += ", ";
                first = false;
                item.write_compact(out);
            }
            out += ']';
            return;
        }
        case Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : members_) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                value.write_compact(out);
            }
            out += '}';
            return;
        }
    }
}

void Value::write(std::string& out, int depth) const {
    switch (kind_) {
        case Kind::Literal:
            out += text_;
            return;
        case Kind::String:
            write_string(out, text_);
            return;
        case Kind::Array:
            if (items_.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < items_.size(); ++i) {
                indent(out, depth + 1);
                items_[i].write(out, depth + 1);
                out += i + 1 < items_.size() ? ",\n" : "\n";
            }
            indent(out, depth);
            out += ']';
            return;
        case Kind::Object:
            if (members_.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            std::size_t i = 0;
            for (const auto& [key, value] : members_) {
                indent(out, depth + 1);
                write_string(out, key);
                out += ": ";
                value.write(out, depth + 1);
                out += ++i < members_.size() ? ",\n" : "\n";
            }
            indent(out, depth);
            out += '}';
            return;
    }
}

}  // namespace velmora::json
