// toml++ 3.3 turns its internal assertions into optimiser assumptions when NDEBUG is set (undefined
// behaviour on clang) and into aborts otherwise; some are reachable from malformed documents. Here a
// failed assertion is recorded instead, on every compiler and build type, and the document is
// refused once parsing returns. NDEBUG must therefore be off for this translation unit.
#undef NDEBUG
namespace velmora::toml_document::detail {
void note_assertion_failure() noexcept;
}
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::velmora::toml_document::detail::note_assertion_failure())
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include "platform/toml_document.hpp"

#include <toml++/toml.h>

#include <cstdio>
#include <string>

namespace velmora::toml_document {
namespace detail {
thread_local bool t_assertion_failed = false;
void note_assertion_failure() noexcept { t_assertion_failed = true; }
}  // namespace detail

namespace {

// Dotted keys nest one table per dot; toml++ recurses over that nesting when it frees the tree.
constexpr int kMaxDotsPerLine = 64;

Position position_of(const toml::source_region& region) {
    return {static_cast<std::uint32_t>(region.begin.line == 0 ? 1 : region.begin.line),
            static_cast<std::uint32_t>(region.begin.column == 0 ? 1 : region.begin.column)};
}

std::string hex_byte(unsigned char c) {
    static const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

// Decodes the UTF-8 sequence at text[i] (already validated) and returns its length.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    if (p[0] < 0xE0) {
        code = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        return 2;
    }
    if (p[0] < 0xF0) {
        code = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return 3;
    }
    code = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
}

void append_escape(std::string& out, std::uint32_t code) {
    char buffer[12];
    std::snprintf(buffer, sizeof buffer, code < 0x10000 ? "\\u%04X" : "\\U%08X", code);
    out += buffer;
}

std::size_t run_of(std::string_view text, std::size_t i, char c) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == c) ++n;
    return n;
}

// toml++ 3.3 classifies non-ASCII characters with Unicode tables that reach undefined behaviour for
// many code points, and which characters it classifies depends on its parser state. So the
// document it parses is made pure ASCII first, with the same meaning: non-ASCII characters in
// strings become \u escapes (literal strings are rewritten as the equivalent basic strings),
// non-ASCII in comments becomes spaces, and anywhere else non-ASCII is refused, as it is invalid
// TOML there. Control bytes and very deep dotted keys are refused too. `text` is valid UTF-8.
// Only the dots of keys count towards the depth limit (a header, or a key before its '=', also
// inside an inline table); decimal points in values, such as a long inline table of floats, do not.
bool to_ascii(std::string_view text, std::string& out, ParseError& error) {
    enum class State { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    State state = State::Code;
    std::uint32_t line = 1, column = 0;
    int dots_on_line = 0;
    bool in_key = true;    // the code read so far is a key (or a table header), not a value
    std::string brackets;  // open '{' and '[' of values, innermost last
    out.clear();
    out.reserve(text.size() + text.size() / 4);
    auto refuse = [&](std::string description) {
        error = {{line, column}, std::move(description)};
        return false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        ++column;
        if (c == '\n') {
            if (state == State::Basic || state == State::Literal) return refuse("unterminated string");
            if (state == State::Comment) state = State::Code;
            out += '\n';
            ++line;
            column = 0;
            dots_on_line = 0;
            if (brackets.empty() && state == State::Code) in_key = true;
            continue;
        }
        if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
            return refuse("control character " + hex_byte(c) + " is not allowed");
        if (c >= 0x80) {
            if (state == State::Code) return refuse("non-ASCII character outside a string or comment");
            std::uint32_t code = 0;
            const std::size_t length = decode_utf8(text, i, code);
            if (state == State::Comment)
                out.append(length, ' ');
            else
                append_escape(out, code);
            i += length - 1;
            continue;
        }
        switch (state) {
            case State::Code:
                if (c == '#') {
                    state = State::Comment;
                    out += '#';
                } else if (c == '"' || c == '\'') {
                    const bool triple = run_of(text, i, static_cast<char>(c)) >= 3;
                    state = c == '"' ? (triple ? State::MultiBasic : State::Basic)
                                     : (triple ? State::MultiLiteral : State::Literal);
                    out += triple ? "\"\"\"" : "\"";
                    if (triple) i += 2, column += 2;
                } else {
                    if (c == '=') {
                        in_key = false;
                    } else if (c == '{') {
                        brackets += '{';
                        in_key = true;
                    } else if (c == '[' && !in_key) {
                        brackets += '[';
                    } else if ((c == '}' || c == ']') && !brackets.empty()) {
                        brackets.pop_back();
                        in_key = false;
                    } else if (c == ',' && !brackets.empty() && brackets.back() == '{') {
                        in_key = true;
                    }
                    if (c == '.' && in_key && ++dots_on_line > kMaxDotsPerLine)
                        return refuse("too many dotted key parts on one line");
                    out += static_cast<char>(c);
                }
                break;
            case State::Comment:
                out += static_cast<char>(c);
                break;
            case State::Basic:
            case State::MultiBasic:
                if (c == '\\') {
                    out += '\\';
                    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80)
                        return refuse("invalid escape sequence");
                    // The escaped character is copied here unless it is a line break, which the
                    // line handling above must see.
                    if (i + 1 < text.size() && text[i + 1] != '\n') out += text[++i], ++column;
                } else if (c == '"' && state == State::Basic) {
                    out += '"';
                    state = State::Code;
                } else if (c == '"') {
                    // Up to two quotes may stand before the closing three.
                    const std::size_t n = run_of(text, i, '"');
                    out.append(n, '"');
                    if (n >= 3) state = State::Code;
                    i += n - 1, column += static_cast<std::uint32_t>(n - 1);
                } else {
                    out += static_cast<char>(c);
                }
                break;
            case State::Literal:
            case State::MultiLiteral:
                if (c == '\'' && state == State::Literal) {
                    out += '"';
                    state = State::Code;
                } else if (c == '\'') {
                    const std::size_t n = run_of(text, i, '\'');
                    if (n >= 3) {
                        out.append(n - 3, '\'');
                        out += "\"\"\"";
                        state = State::Code;
                    } else {
                        out.append(n, '\'');
                    }
                    i += n - 1, column += static_cast<std::uint32_t>(n - 1);
                } else if (c == '\\' || c == '"') {
                    out += '\\';
                    out += static_cast<char>(c);
                } else {
                    out += static_cast<char>(c);
                }
                break;
        }
    }
    return true;
}

Node convert(const toml::node& source) {
    Node node;
    node.position = position_of(source.source());
    switch (source.type()) {
        case toml::node_type::string:
            node.kind = Node::Kind::String;
            node.text = std::string(*source.as_string());
            break;
        case toml::node_type::integer:
            node.kind = Node::Kind::Integer;
            node.integer = source.as_integer()->get();
            break;
        case toml::node_type::floating_point:
            node.kind = Node::Kind::Float;
            node.number = source.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            node.kind = Node::Kind::Boolean;
            node.boolean = source.as_boolean()->get();
            break;
        case toml::node_type::array:
            node.kind = Node::Kind::Array;
            for (const toml::node& item : *source.as_array()) node.items.push_back(convert(item));
            break;
        case toml::node_type::table:
            node.kind = Node::Kind::Table;
            for (auto&& [key, value] : *source.as_table())
                node.entries.push_back(Entry{std::string(key.str()), convert(value)});
            break;
        default:
            node.kind = Node::Kind::DateTime;
            break;
    }
    return node;
}

// toml++ words a repeated key as "... cannot redefine existing <kind> '<key>'"; users of TOML
// tooling know it as a duplicate field.
std::string describe(std::string_view description) {
    const std::string_view marker = "cannot redefine existing ";
    if (description.find(marker) != std::string_view::npos && description.size() >= 2 && description.back() == '\'') {
        std::size_t open = description.rfind('\'', description.size() - 2);
        if (open != std::string_view::npos) {
            std::string_view key = description.substr(open + 1, description.size() - open - 2);
            return "duplicate field `" + std::string(key) + "`";
        }
    }
    return std::string(description);
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    for (const auto& [name, value] : entries)
        if (name == key) return &value;
    return nullptr;
}

ParseResult parse(std::string_view text) {
    ParseResult result;
    // Editors on Windows start UTF-8 files with a byte-order mark; it is no part of the document.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string ascii;
    if (!to_ascii(text, ascii, result.error)) return result;
    detail::t_assertion_failed = false;
    toml::parse_result parsed = toml::parse(ascii);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        result.error = {position_of(error.source()), describe(error.description())};
        return result;
    }
    if (detail::t_assertion_failed) {
        result.error = {{1, 1}, "unsupported TOML construct"};
        return result;
    }
    result.root = convert(parsed.table());
    result.root.position = {1, 1};
    result.ok = true;
    return result;
}

}  // namespace velmora::toml_document
