// A registry of import filters in a temporary folder, the scriptable test filter, and
// picture files for it.
#pragma once

#include "FiltersObjects.h"
#include "Registry.h"
#include "TestFilter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace picimporttest {

// The test filter's state; the library stays loaded, so the instance the host loads by the
// same name is this one.
inline TestFilterState& stateOf(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_NODELETE);
    if (!handle) throw std::runtime_error(::dlerror());
    auto get = reinterpret_cast<TestFilterStateFunction>(::dlsym(handle, "TestFilterStateGet"));
    return *get();
}

inline std::string filterKey(const std::string& name) {
    return std::string(PI_IMPORT_KEY) + "\\" + name;
}

class FilterRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv(platform::kRegistryRootVariable, root().c_str(), 1);
        ASSERT_TRUE(platform::RegWriteDword(PI_IMPORT_KEY, "own value", 1)); // the import key exists
        std::filesystem::create_directory(dir_.path() / "pictures");
        state().reset();
    }
    void TearDown() override { ::unsetenv(platform::kRegistryRootVariable); }

    static TestFilterState& state() { return stateOf(TEST_FILTER); }
    std::filesystem::path root() const { return dir_.path() / "registry"; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path entryFolder(const std::string& name) const {
        return *platform::RegistryKeyPath(filterKey(name));
    }

    // Values left empty are not stored.
    static void addFilter(const std::string& name, const std::string& library, const std::string& extensions,
                          const std::string& extensionsEx) {
        std::vector<std::pair<std::string, std::string>> values{{"Name", name}, {"Path", library}};
        if (!extensions.empty()) values.emplace_back("Extensions", extensions);
        if (!extensionsEx.empty()) values.emplace_back("ExtensionsEx", extensionsEx);
        ASSERT_TRUE(platform::RegWriteStrings(filterKey(name), values));
    }

    // A picture for the test filter: its size and the colour of its left half.
    std::string picture(const std::string& name, int width, int height, unsigned colour = 0xFF0000) const {
        const auto path = dir_.path() / "pictures" / name;
        char text[64];
        std::snprintf(text, sizeof text, "%d %d %06X\n", width, height, colour);
        testsupport::writeFile(path, std::vector<uint8_t>(text, text + std::strlen(text)));
        return path.string();
    }

  private:
    testsupport::TempDir dir_;
};

// A copy of a cairo image surface's pixels as 32-bit words (any 32-bit format).
inline std::vector<uint32_t> pixelsOf(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        pixels.insert(pixels.end(), row, row + width);
    }
    return pixels;
}

} // namespace picimporttest
