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
    std::string text;         // String
    std::int64_t integer = 0; // Integer
    double number = 0;        // Float
    bool boolean = false;     // Boolean
    std::vector<Node> items;  // Array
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

// Parses TOML text. Input that toml++ 3.3 is known to mishandle (control bytes, non-ASCII outside
// strings and comments, very deep dotted keys) is refused by a lexical pre-check before the
// parser sees it; every such input is invalid TOML or far outside what a manifest needs.
// `text` must already be valid UTF-8.
struct ParseResult {
    bool ok = false;
    Node root;
    ParseError error;
};
ParseResult parse(std::string_view text);

}  // namespace velmora::toml_document
