#include "engine/openvino.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The plugin offers no CPU device on CPUs it does not serve; the error then says why and names the
// vendor, and says nothing more where the vendor is not the reason.
TEST(OpenVinoDeviceNote, NamesTheVendorOnlyWhereItIsTheReason) {
    const std::string served_only =
        "; ONNX Runtime's OpenVINO plugin serves Intel CPUs only, and this CPU's vendor is ";
    struct Row {
        const char* accelerator;
        const char* vendor;
        std::string expected;
    };
    const Row rows[] = {
        {"CPU", "Intel", ""},
        {"CPU", "GenuineIntel", ""},
        {"CPU", "intel corporation", ""},
        {"CPU", "AMD", served_only + "AMD; use device 'cpu'"},
        {"CPU", "", served_only + "not reported; use device 'cpu'"},
        {"GPU", "AMD", ""},
        {"NPU", "", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(unserved_device_note(row.accelerator, row.vendor), row.expected)
            << row.accelerator << " / " << row.vendor;
}

}  // namespace
}  // namespace velmora
