/*
 * Writes small label files, loads them with load_labels and checks the list or the error that
 * comes back. One table covers content that parses, in the three formats, and another covers lines
 * that end the parse, with the exact message. The last test covers problems of the file itself:
 * missing, not UTF-8, a folder, or too large.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/manifest.hpp"

namespace velmora {
namespace {

using testing::expect_error;
using testing::TempDir;
using Labels = std::vector<std::string>;

// The position in expected is the label's index, and an empty string stands for an index without a
// name.
struct LabelCase {
    const char* name;
    LabelFormat format;
    std::string content;
    Labels expected;
};

TEST(Labels, FormatsParseIntoIndexedLists) {
    // In the first case the empty second line is dropped, while the line of two spaces keeps a
    // place as an empty label, so bird has index 3. The indexed formats skip both kinds of blank
    // line and fill gaps instead: indexes 0 and 2 give a list of three with an empty middle.
    const LabelCase cases[] = {
        {"one per line", LabelFormat::OnePerLine, "cat\n\ndog\r\n  \nbird", {"cat", "dog", "", "bird"}},
        {"trailing line end adds nothing", LabelFormat::OnePerLine, "a\nb\n", {"a", "b"}},
        {"unicode trim", LabelFormat::OnePerLine, "\xE3\x80\x80owl\xC2\xA0\n", {"owl"}},
        {"name,index with gaps", LabelFormat::NameIndexCsv, "cat,0\n\n dog , 2 \n", {"cat", "", "dog"}},
        {"plus sign", LabelFormat::NameIndexCsv, "cat,+1\n", {"", "cat"}},
        {"index,name keeps later commas", LabelFormat::IndexNameCsv, "0,Canis lupus, grey\n", {"Canis lupus, grey"}},
        {"later line wins", LabelFormat::IndexNameCsv, "0,a\n0,b\n", {"b"}},
        {"empty one per line", LabelFormat::OnePerLine, "", {}},
        {"empty name,index", LabelFormat::NameIndexCsv, "", {}},
        {"blank index,name", LabelFormat::IndexNameCsv, "\n  \n", {}},
        {"largest index allowed", LabelFormat::IndexNameCsv, "3,x\n", {"", "", "", "x"}},
    };
    for (const LabelCase& c : cases) {
        TempDir dir;
        auto labels = load_labels(dir.write("labels.txt", c.content), c.format);
        // Ends the test on a failed load, because the next line reads the value.
        ASSERT_TRUE(labels.has_value()) << c.name << ": " << labels.error().message();
        EXPECT_EQ(*labels, c.expected) << c.name;
    }
}

TEST(Labels, FirstBadLineEndsTheParse) {
    struct ErrorCase {
        LabelFormat format;
        std::string content;
        std::string detail;  // after "{path}:"
    };
    const ErrorCase cases[] = {
        {LabelFormat::NameIndexCsv, "a,0\n\ncat\nb,x\n", "3: expected 'name,index' or 'index,name', got 'cat'"},
        {LabelFormat::NameIndexCsv, "cat,-1\n", "1: cannot parse index '-1' as integer"},
        {LabelFormat::NameIndexCsv, "cat,1,2\n", "1: cannot parse index '1,2' as integer"},
        {LabelFormat::NameIndexCsv, "cat,\n", "1: cannot parse index '' as integer"},
        {LabelFormat::NameIndexCsv, "cat,+\n", "1: cannot parse index '+' as integer"},
        {LabelFormat::IndexNameCsv, "18446744073709551616,x\n",
         "1: cannot parse index '18446744073709551616' as integer"},
        {LabelFormat::IndexNameCsv, "18446744073709551615,x\n",
         "1: index 18446744073709551615 exceeds the largest supported index 999999"},
        {LabelFormat::IndexNameCsv, "1000000,x\n", "1: index 1000000 exceeds the largest supported index 999999"},
    };
    for (const ErrorCase& c : cases) {
        TempDir dir;
        // The path is kept because the expected message contains it.
        auto path = dir.write("labels.csv", c.content);
        expect_error(load_labels(path, c.format), ErrorKind::InvalidLabelFile,
                     "Invalid label file format: " + path.string() + ":" + c.detail);
    }
}

TEST(Labels, FileProblems) {
    TempDir dir;
    auto missing = dir.path() / "absent.txt";
    expect_error(load_labels(missing, LabelFormat::OnePerLine), ErrorKind::LabelFileNotFound,
                 "Label file not found: " + missing.string());
    // The byte E9 opens a three-byte UTF-8 sequence, but a line end follows it, so the text is
    // invalid.
    expect_error(load_labels(dir.write("bad.txt", "caf\xE9\n"), LabelFormat::OnePerLine), ErrorKind::Io,
                 "IO error: stream did not contain valid UTF-8");
    expect_error(load_labels(dir.path(), LabelFormat::OnePerLine), ErrorKind::Io,
                 "IO error: not a regular file (it is a folder)");
    // One byte over the limit, the smallest size that must be refused.
    std::string big(kMaxLabelFileBytes + 1, 'a');
    expect_error(load_labels(dir.write("big.txt", big), LabelFormat::OnePerLine), ErrorKind::Io,
                 "IO error: file is larger than the limit of 67108864 bytes");
}

}  // namespace
}  // namespace velmora
