/*
 * Builds a tree of JSON values through factory functions and serialises it by recursion. Each node
 * carries a kind, and the writer reads just the storage that kind uses: text for literals and
 * strings, the item list for arrays, the map for objects. Numbers become text when their node is
 * made, so writing copies them out unquoted and unescaped. A single depth argument carries the
 * nesting level and, when negative, the one-line mode.
 */
#include "results/json_document.hpp"

#include <cstdio>

#include "velmora/number_text.hpp"

namespace velmora::json {
namespace {

void write_string(std::string& out, const std::string& text) {
    out += '"';
    // Unsigned, so bytes from 0x80 up do not compare as negative and land in the control-character
    // branch; they are copied as they are, which leaves UTF-8 text intact.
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

// The text goes out verbatim, so the caller must pass a complete, valid JSON token.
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

// The returned reference points into a vector: a later push on the same array may reallocate and
// invalidate it.
Value& Value::push(Value value) {
    items_.push_back(std::move(value));
    return items_.back();
}

// Setting a key again replaces its value. The returned reference stays valid while other keys are
// added, unlike the one from push.
Value& Value::set(const std::string& key, Value value) { return members_[key] = std::move(value); }

std::string Value::write() const {
    std::string out;
    write(out, 0);
    return out;
}

std::string Value::write_compact() const {
    std::string out;
    write(out, -1);
    return out;
}

// depth < 0: on one line.
void Value::write(std::string& out, int depth) const {
    switch (kind_) {
        case Kind::Literal:
            out += text_;
            return;
        case Kind::String:
            write_string(out, text_);
            return;
        case Kind::Array:
        case Kind::Object:
            break;
    }
    const bool array = kind_ == Kind::Array, compact = depth < 0;
    // Handled before the brackets are opened, since pretty printing would otherwise put a line
    // break between them.
    if (array ? items_.empty() : members_.empty()) {
        out += array ? "[]" : "{}";
        return;
    }
    out += array ? '[' : '{';
    bool first = true;
    auto element = [&](const std::string* key, const Value& value) {
        if (compact) {
            if (!first) out += ", ";
        } else {
            // The separator goes before each element, so none trails after the last one.
            out += first ? "\n" : ",\n";
            indent(out, depth + 1);
        }
        first = false;
        if (key != nullptr) {
            write_string(out, *key);
            out += ": ";
        }
        // The negative depth is handed down as it is: adding 1 to it would give 0 and switch
        // nested values to pretty printing.
        value.write(out, compact ? -1 : depth + 1);
    };
    if (array) {
        for (const Value& item : items_) element(nullptr, item);
    } else {
        for (const auto& [key, value] : members_) element(&key, value);
    }
    if (!compact) {
        out += '\n';
        indent(out, depth);
    }
    out += array ? ']' : '}';
}

}  // namespace velmora::json
