/*
 * Runs process_files over seven files that each end differently and checks the outcome of each.
 * Files writes the inputs into a temporary folder and supplies the two lists process_files takes,
 * the paths and the refusals, plus a callback that decides by file name whether to fail, throw or
 * return a record. The first test asks for capture times and encoded records and compares the
 * outcomes with a table in the same order as the paths. The second passes default options and
 * checks that neither is produced. The files and the callback share one Files object, so its order
 * of names fixes the indexes used in both tests.
 */
#include "velmora/batch_run.hpp"

#include <gtest/gtest.h>

#include <map>
#include <new>

#include "platform/image_codec.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

// A small JPEG whose EXIF block holds only DateTime (little-endian TIFF).
std::string jpeg_taken_at(const std::string& exif_time) {
    image_codec::RgbaImage image{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 128)};
    Result<std::vector<std::uint8_t>> jpeg = image_codec::encode_jpeg(image, 90);
    EXPECT_TRUE(jpeg.has_value());
    // The text offset of 26 is the 8 header bytes, 2 for the entry count, 12 for the entry and 4
    // for the next-IFD field. The time is appended right after them, so a field added here moves
    // the offset.
    std::vector<std::uint8_t> tiff = {'I',  'I',  42, 0, 8,  0, 0, 0,               // header, IFD0 at 8
                                      1,    0,                                      // one entry
                                      0x32, 0x01, 2,  0, 20, 0, 0, 0, 26, 0, 0, 0,  // DateTime, ASCII[20] at 26
                                      0,    0,    0,  0};                           // no next IFD
    tiff.insert(tiff.end(), exif_time.begin(), exif_time.end());
    // The terminating zero counts towards the 20 declared above, so exif_time must be 19
    // characters, as "2026:06:12 21:04:05" is.
    tiff.push_back(0);
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment length is big-endian and counts its own two bytes but not the marker. With a
    // 19-character time app1 holds 10 + 46 = 56 bytes, so the length is 54, stored as 0 and 54.
    app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
    app1[3] = static_cast<std::uint8_t>((app1.size() - 2) & 0xFF);
    std::string out(jpeg->begin(), jpeg->begin() + 2);  // SOI
    out.append(app1.begin(), app1.end());
    out.append(jpeg->begin() + 2, jpeg->end());
    return out;
}

// The file name becomes the model id, so records made for different files can be told apart.
DetectResult record_of(const std::string& name) {
    DetectResult result;
    result.model_id = name;
    result.image_size = {4, 4};
    result.detections.push_back(Detection{"animal", 0, 0.5f, BBox{0.1f, 0.1f, 0.5f, 0.5f}});
    return result;
}

// How the files of the run below go: the run of each file is told by its name.
struct Files {
    testing::TempDir dir;
    // The two lists run in parallel: refused[i] is the reason paths[i] may not be run, and an
    // empty string means it may.
    std::vector<std::string> paths, refused;
    std::map<std::string, int> runs;  // per file name

    Files() {
        const std::string taken = jpeg_taken_at("2026:06:12 21:04:05");
        for (const char* name : {"refused.jpg", "broken.jpg", "huge.jpg", "decoded.jpg", "dated.jpg", "undated.jpg"}) {
            // The callback never opens the file, so undated.jpg still gets a record although its
            // content is no picture; only the later search for a capture time comes up empty.
            const std::string content = std::string(name) == "undated.jpg" ? std::string("no EXIF") : taken;
            paths.push_back(dir.write(name, content).string());
            refused.push_back(std::string(name) == "refused.jpg" ? "path cannot be encoded for the file system" : "");
        }
        paths.push_back((dir.path() / "gone.jpg").string());  // runs, then has no file to read a time from
        refused.emplace_back();
    }

    // The callback captures this, so the Files object must outlive every use of it.
    FileRun<DetectResult> run() {
        return [this](const std::string& path, std::optional<CaptureMetadata>* capture) -> Result<DetectResult> {
            const std::string name = std::filesystem::path(path).filename().string();
            // Counted before the failures below, so a file that fails or throws still shows as run
            // once.
            ++runs[name];
            if (name == "broken.jpg") return fail(EngineError::image_decode("truncated"));
            // Thrown, not returned as an error: process_files has to catch it and go on, because
            // the files after this one are expected to have their usual outcomes.
            if (name == "huge.jpg") throw std::bad_alloc();
            // Detection reads the capture time from the bytes it decodes, and wins over the file.
            if (name == "decoded.jpg" && capture != nullptr) *capture = CaptureMetadata{"2020-01-01T00:00:00"};
            return record_of(name);
        };
    }
};

TEST(BatchRun, EveryFileGetsItsOwnOutcome) {
    Files files;
    BatchRunOptions options;
    options.capture_times = true;
    options.encoding = RecordEncoding{ExportFormat::Megadet, ExportOptions{}};
    options.encoding->options.run_fields = true;
    const std::vector<FileOutcome<DetectResult>> outcomes =
        process_files(files.paths, files.refused, files.run(), options);
    // Stops here on a mismatch, since the loop below uses one index for outcomes, paths and the
    // expected rows.
    ASSERT_EQ(outcomes.size(), files.paths.size());

    EXPECT_EQ(files.runs.count("refused.jpg"), 0u);  // a refused path is not run
    for (const char* name : {"broken.jpg", "huge.jpg", "decoded.jpg", "dated.jpg", "undated.jpg", "gone.jpg"})
        EXPECT_EQ(files.runs[name], 1) << name;

    struct Expected {
        bool record;
        std::optional<std::string> captured;
        std::string failure;
        bool retry;
    };
    // One row per entry of files.paths, in the same order; a new file name in Files needs its row
    // at the same place.
    const Expected expected[] = {
        {false, std::nullopt, "path cannot be encoded for the file system", false},
        {false, std::nullopt, EngineError::image_decode("truncated").message(), false},
        {false, std::nullopt, "out of memory", true},  // the run's failure, not the file's
        {true, "2020-01-01T00:00:00", "", false},
        {true, "2026-06-12T21:04:05", "", false},  // read from the file after the run
        {true, std::nullopt, "", false},
        {true, std::nullopt, "", false},  // gone since: the record stands, its time unknown
    };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(files.paths[i]);
        const FileOutcome<DetectResult>& outcome = outcomes[i];
        EXPECT_EQ(outcome.record.has_value(), expected[i].record);
        EXPECT_EQ(outcome.captured, expected[i].captured);
        EXPECT_EQ(outcome.failure, expected[i].failure);
        EXPECT_EQ(outcome.retry, expected[i].retry);
        if (!outcome.record) {
            EXPECT_TRUE(outcome.encoded.empty());
            continue;
        }
        // The encoded record is the record with its capture time.
        ExportRecord record = run_record(*outcome.record);
        record.datetime = outcome.captured;
        std::vector<ExportLabel> labels;
        // The expected text is made by encoding the outcome's own record again with the same
        // options, so this checks that the capture time reached the encoder, not the format
        // itself.
        EXPECT_EQ(outcome.encoded, encode_record(ExportFormat::Megadet, record, options.encoding->options, &labels));
        EXPECT_EQ(outcome.labels.size(), labels.size());
    }
}

TEST(BatchRun, CaptureTimesOnlyWhenAsked) {
    Files files;
    bool asked = false;
    // Wraps the usual callback to watch the capture pointer: a null pointer is how a run is told
    // that no capture time is wanted. Once asked turns true it stays true, so one wrong call among
    // the files is enough to fail.
    const FileRun<DetectResult> run = [&](const std::string& path, std::optional<CaptureMetadata>* capture) {
        asked = asked || capture != nullptr;
        return files.run()(path, capture);
    };
    const std::vector<FileOutcome<DetectResult>> outcomes = process_files(files.paths, files.refused, run, {});
    EXPECT_FALSE(asked);
    for (const FileOutcome<DetectResult>& outcome : outcomes) {
        EXPECT_EQ(outcome.captured, std::nullopt);
        EXPECT_TRUE(outcome.encoded.empty());
    }
    EXPECT_EQ(outcomes[4].record.has_value(), true);  // dated.jpg
}

}  // namespace
}  // namespace velmora
