// The resizer against Pillow's references without a test framework, for targets where GoogleTest
// is not at hand (an AArch64 build run under emulation): reads the cases that
// tests/support/resize_references.py wrote into the folder given as the argument, prints one line
// per case and exits 1 when any pixel differs.
#include <cstdio>
#include <vector>

#include "resize_cases.hpp"
#include "velmora/log.hpp"
#include "vision/resize.hpp"

namespace {

// Prints the resizer's report of the kernel it chose.
struct Printer : velmora::log::Sink {
    void deliver(const velmora::log::Event& event) override {
        if (event.target == "velmora_engine::resize") std::printf("%s\n", event.message.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    Printer printer;
    velmora::log::set_sink(&printer);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s REFERENCE_FOLDER\n", argv[0]);
        return 2;
    }
    int cases = 0, failed = 0;
    for (const velmora::resize_cases::Case& c : velmora::resize_cases::load(argv[1])) {
        std::vector<std::uint8_t> out(c.expected.size(), 0xAB);
        velmora::resize_bilinear({c.source.data(), c.src_w, c.src_h, std::size_t{c.src_w} * 3}, out.data(), c.dst_w,
                                 c.dst_h);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < out.size(); ++i) differing += out[i] != c.expected[i];
        ++cases;
        failed += differing != 0;
        std::printf("%s %ux%u -> %ux%u: %zu of %zu differ\n", c.name.c_str(), c.src_w, c.src_h, c.dst_w, c.dst_h,
                    differing, out.size());
    }
    std::printf("%d cases, %d with differences\n", cases, failed);
    velmora::log::set_sink(nullptr);
    return cases >= 10 && failed == 0 ? 0 : 1;
}
