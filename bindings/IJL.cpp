/*
 * Loads a JPEG library at run time, exposes six of its entry points as function pointers in
 * namespace IJL, and stores a processor code for it in the registry. ijlLoadDll first unloads any
 * earlier library. It then opens the new one by absolute path, from the program's folder, or
 * through the loader's own search, and looks up each symbol. A load counts as usable only when the
 * handle, ijlRead and ijlWrite are all present. DetectProcessor reads CPUID on x86, ProcessorCode
 * maps the result to a code, and SetIJLCPUKey writes that code only when it differs from the
 * stored one.
 */
#include "IJL.h"

#include "ProgramFolder.h"
#include "Registry.h"

#include <dlfcn.h>

#include <memory>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace IJL {

// These stay null until ijlLoadDll resolves them. A symbol the library lacks stays null even when
// the load succeeds, and ijlLoaded checks only the handle, so callers test each pointer they use.
decltype(&::ijlInit) ijlInit = nullptr;
decltype(&::ijlFree) ijlFree = nullptr;
decltype(&::ijlRead) ijlRead = nullptr;
decltype(&::ijlWrite) ijlWrite = nullptr;
decltype(&::ijlErrorStr) ijlErrorStr = nullptr;
decltype(&::ijlGetLibVersion) ijlGetLibVersion = nullptr;

namespace {

// Lets the unique_ptr dlclose the handle whenever it is reset or destroyed.
struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
// ijlDLL: the library's handle, none until loaded.
std::unique_ptr<void, LibraryCloser> ijlDLL;

template <typename Pointer>
void resolve(Pointer& pointer, const char* name) {
    pointer = reinterpret_cast<Pointer>(dlsym(ijlDLL.get(), name));
}

void clearPointers() {
    ijlInit = nullptr;
    ijlFree = nullptr;
    ijlRead = nullptr;
    ijlWrite = nullptr;
    ijlErrorStr = nullptr;
    ijlGetLibVersion = nullptr;
}

void* openLibrary(const std::string& name) {
    if (name.empty()) return nullptr;
    if (name.front() == '/') return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (name.find('/') != std::string::npos) return nullptr; // relative to the current directory: never
    const std::string folder = platform::ProgramFolder();
    // A library beside the executable is tried before the loader's search path.
    if (!folder.empty())
        if (void* handle = dlopen((folder + '/' + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

constexpr uint32_t kMmx = 1u << 23, kSse = 1u << 25, kSse2 = 1u << 26;

} // namespace

bool ijlLoadDll(const std::string& DLLName) {
    // Unloading first clears every pointer, so a failed load leaves none from the earlier library.
    ijlUnloadDll();
    ijlDLL.reset(openLibrary(DLLName));
    if (ijlDLL) {
        resolve(ijlInit, "ijlInit");
        resolve(ijlFree, "ijlFree");
        resolve(ijlRead, "ijlRead");
        resolve(ijlWrite, "ijlWrite");
        resolve(ijlErrorStr, "ijlErrorStr");
        resolve(ijlGetLibVersion, "ijlGetLibVersion");
    }
    return ijlDLL && ijlRead && ijlWrite;
}

void ijlUnloadDll() {
    clearPointers();
    ijlDLL.reset();
}

bool ijlLoaded() {
    return ijlDLL != nullptr;
}

void ModuleStart() {
    (void)ijlLoadDll(kLibraryName);
}
void ModuleEnd() {
    ijlUnloadDll();
}

std::optional<CpuIdentity> DetectProcessor() {
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) // no identification instruction
        return std::nullopt;
    CpuIdentity cpu;
    cpu.maxLeaf = eax;
    // The vendor string is built from EBX, EDX, then ECX, low byte first, giving 12 characters.
    for (unsigned word : {ebx, edx, ecx})
        for (int byte = 0; byte < 4; ++byte) cpu.vendor += static_cast<char>((word >> (8 * byte)) & 0xFF);
    if (cpu.maxLeaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        cpu.signature = eax;
        cpu.features = edx;
    }
    return cpu;
#else
    return std::nullopt;
#endif
}

std::optional<uint32_t> ProcessorCode(const CpuIdentity& cpu) {
    if (cpu.maxLeaf == 0) return std::nullopt;
    // The extended family and model fields are not looked at.
    const uint32_t family = (cpu.signature >> 8) & 0xF, model = (cpu.signature >> 4) & 0xF;
    uint32_t code = IJL_OTHER_PROC;
    if (cpu.vendor == "GenuineIntel") {
        if (family == 5)
            code = IJL_PENTIUM_PROC;
        else if (family == 6)
            code = model <= 1 ? IJL_PENTIUM_PRO_PROC : IJL_PENTIUM_II_PROC;
    }
    // Later tests override earlier ones: SSE2 beats SSE, which beats the vendor and family result,
    // while MMX only raises a lower code.
    if ((cpu.features & kMmx) && code < IJL_PENTIUM_PROC_MMX_TECH) code = IJL_PENTIUM_PROC_MMX_TECH;
    if (cpu.features & kSse) code = IJL_PENTIUM_III_PROC;
    if (cpu.features & kSse2) code = IJL_NEW_PROCESSOR;
    return code;
}

bool SetIJLCPUKey(const std::optional<CpuIdentity>& cpu) {
    if (!cpu) return false;
    const std::optional<uint32_t> code = ProcessorCode(*cpu);
    if (!code) return false;
    // A missing value reads as 0.
    const uint32_t stored = platform::RegReadDword(IJL_CPU_KEY, IJL_CPU_VALUE).value_or(0);
    if (stored == *code) return true; // nothing to write, so no right to write is needed
    return platform::RegWriteDword(IJL_CPU_KEY, IJL_CPU_VALUE, *code);
}

} // namespace IJL
