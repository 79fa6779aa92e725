// A small JSON tree and its writer in the form of the export documents: object members in
// ascending byte order of their keys, two-space pretty printing, numbers as already formatted
// text (the number forms are fixed by the documents, not by a library).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::json {

class Value {
   public:
    static Value number(float value);  // widened to f64, shortest round trip; null when not finite
    static Value integer(std::uint64_t value);
    static Value literal(std::string text);  // a number already in its text form, or null
    static Value null() { return literal("null"); }
    static Value string(std::string text);
    static Value array();
    static Value object();

    Value& push(Value value);                         // arrays
    Value& set(const std::string& key, Value value);  // objects
    std::string write() const;
    // On one line, with the separators ", " and ": ": a record of the command-line tool's documents.
    std::string write_compact() const;

   private:
    enum class Kind { Literal, String, Array, Object };
    void write(std::string& out, int depth) const;
    Kind kind_ = Kind::Literal;
    std::string text_;  // a literal's text or a string's content
    std::vector<Value> items_;
    std::map<std::string, Value> members_;
};

}  // namespace velmora::json
