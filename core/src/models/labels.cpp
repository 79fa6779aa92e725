// Label files: one name per line, or "name,index" / "index,name" CSV lines.

#include <cstdint>

#include "base/files.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

// Unicode White_Space characters, as UTF-8.
std::size_t white_space_length(std::string_view text, std::size_t at, bool backwards) {
    // Returns the byte length of the white-space character that starts at `at`, or that ends there
    // when going backwards, and 0 when there is none. Lengths run from 1 to 3 bytes.
    static const std::string_view spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (std::string_view s : spaces) {
        // Going backwards, the size test must come first, because `at - s.size()` is unsigned and
        // would wrap near the start of the text. Going forwards, substr shortens itself at the end
        // of the text.
        if (backwards ? (at >= s.size() && text.substr(at - s.size(), s.size()) == s) : text.substr(at, s.size()) == s)
            return s.size();
    }
    return 0;
}

// Returns a view into `text`, so the result lives no longer than the text does. An ideographic
// space (3 bytes), "cat" and a blank make 7 bytes: begin moves to 3, end to 6, and "cat" remains.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = white_space_length(text, begin, false);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = white_space_length(text, end, true);
        if (n == 0) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// Calls visit(line_number, line) for every line; "\r\n" and "\n" end lines; a final line end
// does not start another line.
template <typename Visit>
Status for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    std::uint64_t number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // For "a\r\nb\n" the first pass finds the line end at 2 and goes on at 3, the second finds
        // it at 4 and goes on at 5, which is the size, so two lines are visited.
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        // Only a '\r' in front of '\n' belongs to the line end. One at the very end of the text
        // stays in the line and falls to trim() later.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Numbers start at 1 and count blank lines too, so they match what an editor shows. The
        // first failing visit ends the walk.
        VELMORA_TRY(visit(++number, line));
        start = next;
    }
    return ok();
}

// Accepts decimal digits with at most one leading '+', so "+7" gives 7 while "-1" and "1 2" are
// refused. `out` is written only on success.
bool parse_index(std::string_view text, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. At 1844674407370955161 a further digit 5 just
        // fits the 64-bit maximum, while a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace

// A label's position in the returned list is its class index. One-per-line files number their
// labels by order, while CSV files state the index, so their lines may come in any order.
Result<LabelList> load_labels(const std::filesystem::path& path, LabelFormat format) {
    if (!files::exists(path)) return fail(EngineError::label_file_not_found(path.string()));
    VELMORA_ASSIGN_OR_RETURN(std::string text, files::read_all(path, kMaxLabelFileBytes));
    // A leading byte-order mark (Windows editors write one) is no part of the first label.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (!files::is_valid_utf8(text)) return fail(EngineError::io("stream did not contain valid UTF-8"));

    LabelList labels;
    if (format == LabelFormat::OnePerLine) {
        Status status = for_each_line(text, [&](std::uint64_t, std::string_view line) -> Status {
            // Only a truly empty line is skipped. A line of blanks is kept as an empty label and
            // takes an index, so "cat", " ", "dog" puts dog at 2, while an empty middle line would
            // put it at 1.
            if (!line.empty()) labels.emplace_back(trim(line));
            return ok();
        });
        if (!status) return fail(status.error());
        return labels;
    }

    const std::string where = path.string();
    std::vector<std::pair<std::uint64_t, std::string>> pairs;
    std::uint64_t largest = 0;
    Status status = for_each_line(text, [&](std::uint64_t number, std::string_view line) -> Status {
        std::string_view trimmed = trim(line);
        if (trimmed.empty()) return ok();
        const std::string prefix = where + ":" + std::to_string(number) + ": ";
        // Splits at the first comma. With the index first, "3,a,b" names label 3 "a,b"; with the
        // name first, "a,b,3" fails because "b,3" is no number.
        std::size_t comma = trimmed.find(',');
        if (comma == std::string_view::npos)
            return fail(EngineError::invalid_label_file(prefix + "expected 'name,index' or 'index,name', got '" +
                                                        std::string(trimmed) + "'"));
        std::string_view first = trim(trimmed.substr(0, comma));
        std::string_view second = trim(trimmed.substr(comma + 1));
        std::string_view name = format == LabelFormat::NameIndexCsv ? first : second;
        std::string_view index_text = format == LabelFormat::NameIndexCsv ? second : first;
        std::uint64_t index = 0;
        if (!parse_index(index_text, index))
            return fail(EngineError::invalid_label_file(prefix + "cannot parse index '" + std::string(index_text) +
                                                        "' as integer"));
        // The largest index sets the length of the list, so this bound keeps one line from
        // demanding a huge allocation.
        if (index > kMaxLabelIndex)
            return fail(EngineError::invalid_label_file(prefix + "index " + std::to_string(index) +
                                                        " exceeds the largest supported index " +
                                                        std::to_string(kMaxLabelIndex)));
        largest = std::max(largest, index);
        pairs.emplace_back(index, std::string(name));
        return ok();
    });
    if (!status) return fail(status.error());
    // Without this return, a file with no entries would give one empty label, because `largest` is
    // still 0 and the resize adds 1.
    if (pairs.empty()) return labels;
    labels.resize(static_cast<std::size_t>(largest) + 1);
    // Indexes that no line names stay empty: entries for 0 and 2 give three labels with an empty
    // one at 1. When an index repeats, the later line wins.
    for (auto& [index, name] : pairs) labels[static_cast<std::size_t>(index)] = std::move(name);
    return labels;
}

}  // namespace velmora
