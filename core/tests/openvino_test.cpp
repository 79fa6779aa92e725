/*
 * Sets environment variables and checks which cache folder and which library path the OpenVINO
 * code derives from them. The variables belong to the whole process, so each test cleans up what
 * it set.
 */
#include "engine/openvino.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

// No value removes the variable, which the rows below distinguish from setting it to an empty
// string.
void set(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Compiled models are kept where the user says, else in the user's cache folder; "off" keeps none.
TEST(OpenVinoCache, FolderFollowsTheEnvironment) {
    struct Row {
        std::optional<std::string> cache, xdg, home;
        std::string expected;
    };
    // An empty cache setting turns the cache off, as "off" does, whereas an empty XDG folder
    // counts as unset and falls back to the home folder.
    const Row rows[] = {
        {"/data/ov", "/x", "/h", "/data/ov"},
        {"off", "/x", "/h", ""},
        {"", "/x", "/h", ""},
        {std::nullopt, "/x", "/h", "/x/velmora_engine/openvino"},
        {std::nullopt, "", "/h", "/h/.cache/velmora_engine/openvino"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    const char* saved_home = getenv("HOME");
    // Copied before the loop, since changing HOME may invalidate the pointer getenv returned.
    const std::string home = saved_home != nullptr ? saved_home : "";
    for (const Row& row : rows) {
        set("VELMORA_OPENVINO_CACHE", row.cache);
        set("XDG_CACHE_HOME", row.xdg);
        set("HOME", row.home);
        EXPECT_EQ(openvino_cache_folder(), row.expected);
    }
    unsetenv("VELMORA_OPENVINO_CACHE");
    unsetenv("XDG_CACHE_HOME");
    if (saved_home != nullptr) setenv("HOME", home.c_str(), 1);
}

TEST(OpenVinoLibrary, ConfiguredPathWins) {
    setenv("VELMORA_OPENVINO_LIBRARY", "/opt/ov/libopenvino_c.so", 1);
    EXPECT_EQ(openvino_library(), "/opt/ov/libopenvino_c.so");
    unsetenv("VELMORA_OPENVINO_LIBRARY");
}

}  // namespace
}  // namespace velmora
