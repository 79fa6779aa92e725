// The resize reference cases that tests/support/resize_references.py writes (one .vrz file each:
// "VRZ1", source and target sizes, the source pixels, Pillow's result), read by the GoogleTest
// suite and by the framework-free check.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::resize_cases {

struct Case {
    std::string name;
    std::uint32_t src_w, src_h, dst_w, dst_h;
    std::vector<std::uint8_t> source, expected;
};

// Every readable case in `dir`; the source keeps 16 bytes of slack past its last pixel.
inline std::vector<Case> load(const std::filesystem::path& dir) {
    std::vector<Case> cases;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        char magic[4];
        std::uint32_t dims[4];
        in.read(magic, 4);
        in.read(reinterpret_cast<char*>(dims), sizeof dims);
        if (!in || std::memcmp(magic, "VRZ1", 4) != 0) continue;
        Case c{entry.path().stem().string(), dims[0], dims[1], dims[2], dims[3], {}, {}};
        const std::size_t source_bytes = std::size_t{c.src_w} * c.src_h * 3;
        c.source.resize(source_bytes + 16);
        c.expected.resize(std::size_t{c.dst_w} * c.dst_h * 3);
        in.read(reinterpret_cast<char*>(c.source.data()), static_cast<std::streamsize>(source_bytes));
        in.read(reinterpret_cast<char*>(c.expected.data()), static_cast<std::streamsize>(c.expected.size()));
        if (in) cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace velmora::resize_cases
