// The registry's extension lists and the file names they are matched against.
#include "FiltersObjects.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Feeds the raw bytes both as a comma list and as a file name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& entry : picimport::SplitCommaText(text)) {
        // Each split entry must be non-empty and no longer than the input it came from.
        if (entry.empty() || entry.size() > size) __builtin_trap();
        total += entry.size();
    }
    // Separators are dropped, so the entries together never exceed the input size.
    if (total > size) __builtin_trap();
    const std::string_view ext = picimport::ExtractFileExt(text);
    // A non-empty extension must start with a dot and hold no slash.
    if (!ext.empty() && (ext.front() != '.' || ext.find('/') != std::string_view::npos)) __builtin_trap();
    return 0;
}
