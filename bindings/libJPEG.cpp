/*
 * Keeps one process-wide library handle with a reference count. Each successful init_libJPEG adds
 * one, and the quit_libJPEG that brings the count down to zero closes the library and clears every
 * pointer listed in LIBJPEG_ENTRY_POINTS.
 */
#include "libJPEG.h"

#include <dlfcn.h>

namespace libJPEG {

#define LIBJPEG_DEFINE_POINTER(name) decltype(&::name) name = nullptr;
LIBJPEG_ENTRY_POINTS(LIBJPEG_DEFINE_POINTER)
#undef LIBJPEG_DEFINE_POINTER

namespace {

void* libJPEG_Handle = nullptr;
int libJPEG_RefCount = 0;

template <typename Pointer>
void resolve(Pointer& pointer, const char* name) {
    // While nothing is bound, GetProcAddr yields null, so the pointer is cleared.
    pointer = reinterpret_cast<Pointer>(GetProcAddr(name));
}

bool anyEntryPointSet() {
    bool any = false;
#define LIBJPEG_TEST_POINTER(name) any = any || name != nullptr;
    LIBJPEG_ENTRY_POINTS(LIBJPEG_TEST_POINTER)
#undef LIBJPEG_TEST_POINTER
    return any;
}

} // namespace

void* GetProcAddr(const char* name) {
    return libJPEG_Handle ? dlsym(libJPEG_Handle, name) : nullptr;
}

bool init_libJPEG(const char* libraryName) {
    // The library is opened and resolved only on the first binding or when no handle is held;
    // later bindings reuse the pointers already set.
    if (libJPEG_RefCount == 0 || libJPEG_Handle == nullptr) {
        if (libJPEG_Handle == nullptr) libJPEG_Handle = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
        if (libJPEG_Handle != nullptr) {
#define LIBJPEG_RESOLVE(name) resolve(name, #name);
            LIBJPEG_ENTRY_POINTS(LIBJPEG_RESOLVE)
#undef LIBJPEG_RESOLVE
        }
    }
    // Success is judged by the pointers, so a library that opens but exports none of the names is
    // not counted.
    const bool result = anyEntryPointSet();
    if (result) ++libJPEG_RefCount;
    return result;
}

void quit_libJPEG() {
    if (--libJPEG_RefCount > 0) return;
    if (libJPEG_Handle != nullptr) {
        dlclose(libJPEG_Handle);
        libJPEG_Handle = nullptr;
    }
#define LIBJPEG_CLEAR(name) name = nullptr;
    LIBJPEG_ENTRY_POINTS(LIBJPEG_CLEAR)
#undef LIBJPEG_CLEAR
}

void jpeg_create_decompress(j_decompress_ptr cinfo) {
    jpeg_CreateDecompress(cinfo, kJpegLibVersion, sizeof(jpeg_decompress_struct));
}

bool isLoaded() {
    return libJPEG_Handle != nullptr;
}
int refCount() {
    return libJPEG_RefCount;
}

} // namespace libJPEG
