// Run-time binding of the vendor JPEG library (our libijl15.so): the library is loaded by
// name and its six entry points are resolved into function pointers of the same names.
// Also the library's processor setting: the processor is identified once and its code is
// stored as "USECPU" in the machine-wide registry.
#pragma once

#include "ijl15.h"

#include <cstdint>
#include <optional>
#include <string>

namespace IJL {

// The library's file name; the bench looks for it in its own folder first.
inline constexpr const char* kLibraryName = "libijl15.so";

// One pointer per entry point; none while unbound or not exported.
extern decltype(&::ijlInit) ijlInit;
extern decltype(&::ijlFree) ijlFree;
extern decltype(&::ijlRead) ijlRead;
extern decltype(&::ijlWrite) ijlWrite;
extern decltype(&::ijlErrorStr) ijlErrorStr;
extern decltype(&::ijlGetLibVersion) ijlGetLibVersion;

// Releases a library bound before, then loads DLLName and resolves the six entry points.
// An absolute path is loaded as it is; a plain name from the program's own folder first,
// then from the system's library path. A relative path with a folder in it is refused, so
// nothing is ever loaded from the current directory. True when the library loaded and
// both ijlRead and ijlWrite were found.
bool ijlLoadDll(const std::string& DLLName);
// Releases the library and clears the pointers.
void ijlUnloadDll();
// The library is loaded (whatever its entry points).
bool ijlLoaded();

// Module start and end of the bench: load kLibraryName (the result is not examined),
// and release it again.
void ModuleStart();
void ModuleEnd();

// What the processor reports about itself: the vendor text of leaf 0, the highest leaf
// and the signature and feature bits of leaf 1.
struct CpuIdentity {
    std::string vendor;
    uint32_t maxLeaf = 0;
    uint32_t signature = 0;
    uint32_t features = 0; // EDX of leaf 1
};

// This processor's identity, or none when it cannot identify itself.
std::optional<CpuIdentity> DetectProcessor();
// The library's processor code (IJL_PROC) for an identity; none when leaf 1 is missing.
std::optional<uint32_t> ProcessorCode(const CpuIdentity& cpu);

// Stores the code of the given processor (by default this one) as "USECPU". True when
// the value holds that code afterwards: already there, or written now.
bool SetIJLCPUKey(const std::optional<CpuIdentity>& cpu = DetectProcessor());

} // namespace IJL
