// Run-time binding of libjpeg-turbo's libjpeg 6.2 interface: the library is loaded by name
// and its entry points are resolved into function pointers of the same names. Nothing here
// links against the library; the structures come from its installed header.
#pragma once

#include <cstddef>
#include <cstdio> // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#undef jpeg_create_decompress // a macro in the header; ours is a function below
#undef jpeg_create_compress

namespace libJPEG {

// The library's Debian file name (the libjpeg 6.2 interface of libjpeg-turbo).
inline constexpr const char* kDefaultLibrary = "libjpeg.so.62";
// The interface version that the decompression object is created for.
inline constexpr int kJpegLibVersion = 62;

// clang-format off
#define LIBJPEG_ENTRY_POINTS(X) \
    X(jpeg_std_error) X(jpeg_CreateCompress) X(jpeg_CreateDecompress) X(jpeg_destroy_compress) \
    X(jpeg_destroy_decompress) X(jpeg_set_defaults) X(jpeg_set_colorspace) \
    X(jpeg_default_colorspace) X(jpeg_set_quality) X(jpeg_set_linear_quality) \
    X(jpeg_add_quant_table) X(jpeg_quality_scaling) X(jpeg_simple_progression) \
    X(jpeg_suppress_tables) X(jpeg_alloc_quant_table) X(jpeg_alloc_huff_table) \
    X(jpeg_start_compress) X(jpeg_write_scanlines) X(jpeg_finish_compress) X(jpeg_write_raw_data) \
    X(jpeg_write_marker) X(jpeg_write_m_header) X(jpeg_write_m_byte) X(jpeg_write_tables) \
    X(jpeg_read_header) X(jpeg_start_decompress) X(jpeg_read_scanlines) X(jpeg_finish_decompress) \
    X(jpeg_read_raw_data) X(jpeg_has_multiple_scans) X(jpeg_start_output) X(jpeg_finish_output) \
    X(jpeg_input_complete) X(jpeg_new_colormap) X(jpeg_consume_input) X(jpeg_calc_output_dimensions) \
    X(jpeg_save_markers) X(jpeg_set_marker_processor) X(jpeg_read_coefficients) \
    X(jpeg_write_coefficients) X(jpeg_copy_critical_parameters) X(jpeg_abort_compress) \
    X(jpeg_abort_decompress) X(jpeg_abort) X(jpeg_destroy) X(jpeg_resync_to_restart)
// clang-format on

// One pointer per entry point, in resolution order; none while unbound or not exported.
#define LIBJPEG_DECLARE_POINTER(name) extern decltype(&::name) name;
LIBJPEG_ENTRY_POINTS(LIBJPEG_DECLARE_POINTER)
#undef LIBJPEG_DECLARE_POINTER

inline constexpr int kEntryPointCount = 46;

// Binds the library (counted). True when at least one entry point is set.
bool init_libJPEG(const char* libraryName);
// Releases one binding; the last one unloads the library and clears every pointer.
void quit_libJPEG();
// The symbol's address in the bound library, or none.
void* GetProcAddr(const char* name);

// Creates a decompression object for version 62 with the size of the installed header's
// structure. The caller has checked that jpeg_CreateDecompress is set.
void jpeg_create_decompress(j_decompress_ptr cinfo);

// For tests: the library handle and reference count.
bool isLoaded();
int refCount();

} // namespace libJPEG
