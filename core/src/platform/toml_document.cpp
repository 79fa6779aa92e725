// toml++ 3.3 turns its internal assertions into optimiser assumptions when NDEBUG is set (undefined
// behaviour on clang) and into aborts otherwise; some are reachable from malformed documents. Here a
// failed assertion is recorded instead, on every compiler and build type, and the document is
// refused once parsing returns. NDEBUG must therefore be off for this translation unit.
#undef NDEBUG
namespace velmora::toml_document::detail {
void note_assertion_failure() noexcept;
}
#define TOML_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::velmora::toml_document::detail::note_assertion_failure())
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include "platform/toml_document.hpp"

#include <toml++/toml.h>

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

// After a backslash in a basic string toml++ 3.3 classifies the next character, and after a
// line-ending backslash the first character that follows the skipped white space, with a Unicode
// table that is undefined behaviour for many non-ASCII code points. Escapes are ASCII in valid TOML.
bool escape_is_ascii(std::string_view text, std::size_t backslash) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t i = backslash + 1;
    if (i >= text.size()) return true;
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    if (!blank(text[i])) return true;
    // A line-ending backslash: the first character after the skipped white space must be ASCII.
    while (i < text.size() && blank(text[i])) ++i;
    return i >= text.size() || static_cast<unsigned char>(text[i]) < 0x80;
}

// A lexical scan that tracks strings and comments well enough to tell where bytes may appear.
bool precheck(std::string_view text, ParseError& error) {
    enum class State { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    State state = State::Code;
    std::uint32_t line = 1, column = 0;
    int dots_on_line = 0;
    auto refuse = [&](std::string description) {
        error = {{line, column}, std::move(description)};
        return false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
            dots_on_line = 0;
            if (state == State::Comment) state = State::Code;
            if (state == State::Basic || state == State::Literal)
                return refuse("unterminated string");
            continue;
        }
        if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
            return refuse("control character " + hex_byte(c) + " is not allowed");
        const bool triple = i + 2 < text.size() && text[i + 1] == static_cast<char>(c) &&
                            text[i + 2] == static_cast<char>(c);
        switch (state) {
            case State::Code:
                if (c >= 0x80) return refuse("non-ASCII character outside a string or comment");
                if (c == '#') state = State::Comment;
                else if (c == '"') state = triple ? (i += 2, State::MultiBasic) : State::Basic;
                else if (c == '\'') state = triple ? (i += 2, State::MultiLiteral) : State::Literal;
                else if (c == '.' && ++dots_on_line > kMaxDotsPerLine)
                    return refuse("too many dotted key parts on one line");
                break;
            case State::Comment: break;
            case State::Basic:
                if (c == '\\') {
                    if (!escape_is_ascii(text, i)) return refuse("invalid escape sequence");
                    if (i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
                } else if (c == '"') {
                    state = State::Code;
                }
                break;
            case State::Literal:
                if (c == '\'') state = State::Code;
                break;
            case State::MultiBasic:
                if (c == '\\') {
                    if (!escape_is_ascii(text, i)) return refuse("invalid escape sequence");
                    // The escaped character is consumed here unless it is a line break, which the
                    // line counting above must see.
                    if (i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
                } else if (c == '"' && triple) {
                    i += 2, state = State::Code;
                }
                break;
            case State::MultiLiteral:
                if (c == '\'' && triple) i += 2, state = State::Code;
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
    if (!precheck(text, result.error)) return result;
    detail::t_assertion_failed = false;
    toml::parse_result parsed = toml::parse(text);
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
