// A parsed TOML document as a plain tree with source positions. Only this adapter sees toml++.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::toml_document {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

struct Entry;

struct Node {
    enum class Kind { String, Integer, Float, Boolean, DateTime, Array, Table };
    Kind kind = Kind::Table;
    Position position;
    std::string text;            // String
    std::int64_t integer = 0;    // Integer
    double number = 0;           // Float
    bool boolean = false;        // Boolean
    std::vector<Node> items;     // Array
    std::vector<Entry> entries;  // Table, in key order

    const Node* find(std::string_view key) const;
};

struct Entry {
    std::string key;
    Node value;
};

struct ParseError {
    Position position;
    std::string description;
};

// Parses TOML text, which must already be valid UTF-8. toml++ 3.3 is handed an equivalent
// pure-ASCII document (non-ASCII in strings escaped), since it mishandles non-ASCII input; input
// it is known to mishandle otherwise (control bytes, very deep dotted keys) is refused first.
// Every refused input is invalid TOML or far outside what a manifest needs.
struct ParseResult {
    bool ok = false;
    Node root;
    ParseError error;
};
ParseResult parse(std::string_view text);

}  // namespace velmora::toml_document
