// The resizer against Pillow's references without a test framework, for targets where GoogleTest
// is not at hand (an AArch64 build run under emulation): reads the cases that
// tests/support/resize_references.py wrote into the folder given as the argument, prints one line
// per case and exits 1 when any pixel differs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(entry.path(), std::ios::binary);
        char magic[4];
        std::uint32_t dims[4];
        in.read(magic, 4);
        in.read(reinterpret_cast<char*>(dims), sizeof dims);
        if (!in || std::memcmp(magic, "VRZ1", 4) != 0) continue;
        std::vector<std::uint8_t> source(std::size_t{dims[0]} * dims[1] * 3 + 16),
            expected(std::size_t{dims[2]} * dims[3] * 3);
        in.read(reinterpret_cast<char*>(source.data()), static_cast<std::streamsize>(source.size() - 16));
        in.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size()));
        if (!in) continue;
        std::vector<std::uint8_t> out(expected.size(), 0xAB);
        velmora::resize_bilinear({source.data(), dims[0], dims[1], std::size_t{dims[0]} * 3}, out.data(), dims[2],
                                 dims[3]);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < out.size(); ++i) differing += out[i] != expected[i];
        ++cases;
        failed += differing != 0;
        std::printf("%s %ux%u -> %ux%u: %zu of %zu differ\n", entry.path().stem().c_str(), dims[0], dims[1], dims[2],
                    dims[3], differing, out.size());
    }
    std::printf("%d cases, %d with differences\n", cases, failed);
    velmora::log::set_sink(nullptr);
    return cases >= 10 && failed == 0 ? 0 : 1;
}
