// Native baselines for the benchmarks, timed inside this process and printed one number per line
// (milliseconds per repetition):
//   native_baseline floor <model.onnx> <width> <height> <reps> <picture.jpg>...
//       read + libjpeg-turbo decode into a reused buffer, then one bare ONNX Runtime run of a
//       [1, 3, height, width] tensor, per picture, with the engine's session options (its thread
//       count from the CPUs this process may use)
//   native_baseline resize <raw-rgb-file> <width> <height> <out-width> <out-height> <reps>
//       the engine's resizer alone
//   native_baseline decode <picture.jpg> <reps>
//       the engine's JPEG decoder into a sink that only looks at each row
//   native_baseline preprocess <picture.jpg> <size> <reps>
//       the engine's streamed decode + letterbox + normalise into a size x size tensor
//   native_baseline suppress <points|overlaps> <count>
//       the engine's duplicate merge of <count> point detections on a 48 MP picture, or its NMS of
//       <count> box candidates, then the quadratic reference on the same input: two lines
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ort/session.hpp"
#include "ort/session_options.hpp"
#include "platform/image_codec.hpp"
#include "suppression_oracle.hpp"
#include "velmora/engine.hpp"
#include "vision/image_preprocess.hpp"
#include "vision/resize.hpp"
#include "vision/suppression.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void read_file(const char* path, std::vector<unsigned char>& buffer) {
    FILE* f = std::fopen(path, "rb");
    if (!f) std::exit(2);
    if (std::fseek(f, 0, SEEK_END) != 0) std::exit(2);
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) std::exit(2);
    buffer.resize(static_cast<std::size_t>(size));
    if (std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) std::exit(2);
    std::fclose(f);
}

void decode_jpeg(const std::vector<unsigned char>& data, std::vector<unsigned char>& pixels) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), data.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    const std::size_t row = std::size_t{cinfo.output_width} * 3;
    pixels.resize(row * cinfo.output_height);  // capacity is kept between pictures
    // Sixteen rows per call, straight into the picture: libjpeg's fastest way to hand out rows.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION want = std::min<JDIMENSION>(16, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION i = 0; i < want; ++i) rows[i] = pixels.data() + row * (cinfo.output_scanline + i);
        jpeg_read_scanlines(&cinfo, rows, want);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

int floor_mode(int argc, char** argv) {
    using namespace velmora;
    if (!ort::ensure_loaded()) return 3;
    // The engine's session options: its thread count (the CPUs this process may use, its affinity
    // mask and CPU quota, at most eight: the machine's whole count would oversubscribe pinned
    // cores), its allocator settings, the arena off.
    auto options = ort::build_session_options(intra_op_threads_for(Device::cpu()));
    if (!options) return 3;
    auto session = ort::Session::create(argv[2], std::move(*options));
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 3;
    }
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), reps = std::atoi(argv[5]);
    std::vector<float> tensor(std::size_t{3} * width * height, 0.5f);
    const std::vector<std::int64_t> shape{1, 3, height, width};
    std::vector<unsigned char> file, pixels;
    for (int r = 0; r < reps; ++r) {
        for (int i = 6; i < argc; ++i) {
            const auto start = Clock::now();
            read_file(argv[i], file);
            decode_jpeg(file, pixels);
            auto outputs = (*session)->run(tensor.data(), shape);
            if (!outputs) return 4;
            std::printf("%.4f\n", ms_since(start));
        }
    }
    return 0;
}

int resize_mode(char** argv) {
    std::vector<unsigned char> source;
    read_file(argv[2], source);
    const std::uint32_t w = std::atoi(argv[3]), h = std::atoi(argv[4]), ow = std::atoi(argv[5]),
                        oh = std::atoi(argv[6]);
    const int reps = std::atoi(argv[7]);
    std::vector<std::uint8_t> out(std::size_t{ow} * oh * 3);
    for (int r = 0; r < reps; ++r) {
        const auto start = Clock::now();
        velmora::resize_bilinear({source.data(), w, h, std::size_t{w} * 3}, out.data(), ow, oh);
        std::printf("%.4f\n", ms_since(start));
    }
    return 0;
}

int decode_mode(char** argv) {
    std::vector<unsigned char> file;
    read_file(argv[2], file);
    struct Touch final : velmora::image_codec::RowSink {
        unsigned sum = 0;
        velmora::Status begin(std::uint32_t, std::uint32_t) override { return velmora::ok(); }
        void row(const std::uint8_t* rgb) override { sum += rgb[0]; }
    } sink;
    for (int r = 0, reps = std::atoi(argv[3]); r < reps; ++r) {
        const auto start = Clock::now();
        if (!velmora::image_codec::decode_rows(file.data(), file.size(), sink)) return 4;
        std::printf("%.4f\n", ms_since(start));
    }
    return 0;
}

int preprocess_mode(char** argv) {
    std::vector<unsigned char> file;
    read_file(argv[2], file);
    velmora::ImagePreprocessConfig config;
    config.input_width = config.input_height = static_cast<std::uint32_t>(std::atoi(argv[3]));
    const auto source = velmora::ImageSource::from_encoded({file.data(), file.size()});
    for (int r = 0, reps = std::atoi(argv[4]); r < reps; ++r) {
        const auto start = Clock::now();
        if (!velmora::preprocess_image(source, config)) return 4;
        std::printf("%.4f\n", ms_since(start));
    }
    return 0;
}

// Peaks of a noise heat map: one per few cells anywhere on an 8000 x 6000 picture, or YOLO-like
// candidates: a few overlapping boxes around each of many objects, in two classes.
std::vector<velmora::Detection> suppression_input(bool points, std::size_t count) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<velmora::Detection> out;
    while (out.size() < count) {
        velmora::Detection d;
        d.label_id = static_cast<std::uint32_t>(rng() % 2);
        d.confidence = unit(rng);
        if (points) {
            const float x = std::floor(unit(rng) * 8000.0f), y = std::floor(unit(rng) * 6000.0f);
            d.bbox = {(x - 8) / 8000.0f, (y - 8) / 6000.0f, (x + 8) / 8000.0f, (y + 8) / 6000.0f};
            out.push_back(d);
            continue;
        }
        const float cx = unit(rng), cy = unit(rng), size = 0.005f + 0.3f * unit(rng) * unit(rng) * unit(rng);
        const int members = 1 + static_cast<int>(rng() % 6);
        for (int m = 0; m < members && out.size() < count; ++m) {
            const float x = cx + size * 0.2f * (unit(rng) - 0.5f), y = cy + size * 0.2f * (unit(rng) - 0.5f);
            const float w = size * (0.8f + 0.4f * unit(rng)), h = size * (0.8f + 0.4f * unit(rng));
            d.confidence = unit(rng);
            d.bbox = {std::max(0.0f, x - w / 2), std::max(0.0f, y - h / 2), std::min(1.0f, x + w / 2),
                      std::min(1.0f, y + h / 2)};
            out.push_back(d);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
    return out;
}

int suppress_mode(char** argv) {
    const bool points = std::string(argv[2]) == "points";
    const auto input = suppression_input(points, static_cast<std::size_t>(std::atol(argv[3])));
    std::size_t kept[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        const auto start = Clock::now();
        if (points) {
            auto detections = input;
            if (pass == 0)
                velmora::merge_nearby_points(detections, 8.0f, 8000.0f, 6000.0f);
            else
                detections = velmora::suppression_oracle::points(detections, 8.0f, 8000.0f, 6000.0f);
            kept[pass] = detections.size();
        } else {
            kept[pass] = pass == 0 ? velmora::suppress_overlapping(input, 0.45f).size()
                                   : velmora::suppression_oracle::overlaps(input, 0.45f).size();
        }
        std::printf("%.4f\n", ms_since(start));
    }
    return kept[0] == kept[1] ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "floor") return floor_mode(argc, argv);
    if (argc == 8 && std::string(argv[1]) == "resize") return resize_mode(argv);
    if (argc == 4 && std::string(argv[1]) == "suppress") return suppress_mode(argv);
    if (argc == 4 && std::string(argv[1]) == "decode") return decode_mode(argv);
    if (argc == 5 && std::string(argv[1]) == "preprocess") return preprocess_mode(argv);
    std::fprintf(stderr, "usage: see the comment at the top of native_baseline.cpp\n");
    return 1;
}
