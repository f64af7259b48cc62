// The shipped SVG and raster filters, registered by the project's script, load pictures
// through the picimport tool.
#include "PicImportTestSupport.h"

#include <librsvg/rsvg.h>

#include <sys/wait.h>

using namespace picimporttest;

namespace {

// Runs a shell command with the test registry; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
    // Output accumulates until fread returns 0 at the end of the pipe.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that cannot be opened is reported like an abnormal exit, as -1.
    if (!pipe) return {-1, output};
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // pclose gives a wait status. Only a normal exit yields its code; a process ended by a signal
    // gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Single quotes keep paths with spaces or backslashes as one shell word.
std::string quote(const std::string& text) {
    return "'" + text + "'";
}

// Destroys the surface when the scope ends, including when an ASSERT returns early from the test.
struct Surface {
    cairo_surface_t* surface;
    ~Surface() { cairo_surface_destroy(surface); }
};

// A 60 by 40 viewBox drawn at 120 by 80, a scale of two, which is the size the tool's output must
// have.
constexpr const char* kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80" viewBox="0 0 60 40">
  <rect x="2" y="2" width="40" height="20" fill="#3366cc" stroke="#000" stroke-width="1.5"/>
  <circle cx="45" cy="28" r="10" fill="#e04020" fill-opacity="0.7"/>
  <path d="M5 35 Q 30 5 55 35" fill="none" stroke="#20a040" stroke-width="2"/>
</svg>
)";

} // namespace

using Tool = FilterRegistry;

TEST_F(Tool, TheRegisteredFiltersLoadSvgAndPng) {
    // The filter libraries are expected in the same folder as the tool.
    const std::string bin = std::filesystem::path(PICIMPORT_TOOL).parent_path();
    const auto [registered, listing] = run(std::string("bash ") + REGISTER_SCRIPT + " " + quote(bin));
    ASSERT_EQ(registered, 0) << listing;
    // The raster entry must be the listing's very first line: find returns 0. Its extensions
    // follow the last tab.
    EXPECT_EQ(listing.find("Raster pictures\t" + bin + "/libpicimport_raster.so\t"), 0u) << listing;
    // The leading and trailing newlines require a whole line that is not the first, with the
    // extensions exactly "svg,svgz".
    EXPECT_NE(listing.find("\nSVG drawings\t" + bin + "/libpicimport_svg.so\tsvg,svgz\n"), std::string::npos);
    EXPECT_NE(listing.find("png,"), std::string::npos);

    // PNG: the very pixels of the file.
    const std::string png = (folder() / "pictures" / "gradient.PNG").string();
    {
        // A 37 by 23 gradient. Pixel (x, y) gets red x*7, green y*11 and blue x*y&255; for
        // example, (3, 5) gives red 21, green 55, blue 15. The largest values, 36*7 = 252 and
        // 22*11 = 242, stay inside a byte.
        Surface source{cairo_image_surface_create(CAIRO_FORMAT_RGB24, 37, 23)};
        auto* data = cairo_image_surface_get_data(source.surface);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                reinterpret_cast<uint32_t*>(data + y * cairo_image_surface_get_stride(source.surface))[x] =
                    0xFF000000u | (x * 7) << 16 | (y * 11) << 8 | ((x * y) & 255);
        // Marking the surface dirty after writing its data directly makes cairo see the new pixels
        // before it writes the PNG.
        cairo_surface_mark_dirty(source.surface);
        ASSERT_EQ(cairo_surface_write_to_png(source.surface, png.c_str()), CAIRO_STATUS_SUCCESS);
    }
    const std::string pngOut = (folder() / "png-out.png").string();
    ASSERT_EQ(run(std::string(PICIMPORT_TOOL) + " load " + quote(png) + " " + quote(pngOut)).first, 0);
    // The expected pixels are read back from the written file, so both sides go through the same
    // PNG decoding.
    Surface expected{cairo_image_surface_create_from_png(png.c_str())};
    Surface loaded{cairo_image_surface_create_from_png(pngOut.c_str())};
    ASSERT_EQ(cairo_image_surface_get_width(loaded.surface), 37);
    ASSERT_EQ(cairo_image_surface_get_height(loaded.surface), 23);
    auto a = pixelsOf(expected.surface), b = pixelsOf(loaded.surface);
    for (auto* pixels : {&a, &b})
        for (uint32_t& p : *pixels) p |= 0xFF000000u; // RGB24 leaves the top byte undefined
    EXPECT_EQ(a, b);

    // SVG: librsvg's own rendering at the same size, from the vectors the filter recorded.
    const std::string svg = (folder() / "pictures" / "drawing.svg").string();
    testsupport::writeFile(svg, std::vector<uint8_t>(kSvg, kSvg + std::strlen(kSvg)));
    const std::string svgOut = (folder() / "svg-out.png").string();
    ASSERT_EQ(run(std::string(PICIMPORT_TOOL) + " load " + quote(svg) + " " + quote(svgOut)).first, 0);
    Surface drawn{cairo_image_surface_create_from_png(svgOut.c_str())};
    ASSERT_EQ(cairo_image_surface_get_width(drawn.surface), 120);
    ASSERT_EQ(cairo_image_surface_get_height(drawn.surface), 80);
    // The reference is drawn by librsvg into a 120 by 80 viewport, the same size as the tool's
    // output.
    Surface reference{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 80)};
    {
        RsvgHandle* handle = rsvg_handle_new_from_file(svg.c_str(), nullptr);
        ASSERT_NE(handle, nullptr);
        cairo_t* cr = cairo_create(reference.surface);
        const RsvgRectangle viewport{0, 0, 120, 80};
        EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, nullptr));
        cairo_destroy(cr);
        g_object_unref(handle);
    }
    // The PNG round trip unpremultiplies and premultiplies again: a step of rounding.
    const auto want = pixelsOf(reference.surface), got = pixelsOf(drawn.surface);
    // The largest difference of any one of the four bytes, over all pixels.
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(int(want[i] >> shift & 255) - int(got[i] >> shift & 255)));
    EXPECT_LE(worst, 1);
    // Guards against both pictures being all zero, in which case they would match trivially.
    EXPECT_NE(want, std::vector<uint32_t>(want.size(), 0u)); // there is a picture to compare

    // Unregistered, the file has no filter any more; nothing is written.
    ASSERT_EQ(run(std::string(PICIMPORT_TOOL) + " unregister 'SVG drawings'").first, 0);
    const std::string none = (folder() / "none.png").string();
    // With no filter for the file, the tool exits with 1; its error text is discarded.
    EXPECT_EQ(run(std::string(PICIMPORT_TOOL) + " load " + quote(svg) + " " + quote(none) + " 2>/dev/null").first, 1);
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(Tool, BadCommandsFailWithAMessage) {
    const std::string tool = PICIMPORT_TOOL;
    struct Case {
        std::string args;
        int status;
    };
    // The last two cases register and then unregister the same name, so a working register is
    // checked and nothing is left behind.
    const Case cases[] = {
        {"--help", 0},
        {"", 1},
        {"load only-one-argument", 1},
        {"load /nonexistent.png out.png", 1},
        {"register Name relative.so png", 1},
        {"register ../up " + std::string(TEST_FILTER) + " png", 1},
        {"register 'a\\b' " + std::string(TEST_FILTER) + " png", 1},
        {"register Name " + std::string(TEST_FILTER), 1}, // it names no extensions
        {"register Name " + std::string(TEST_FILTER) + " 'a,b'", 1},
        {"unregister Missing", 1},
        {"register Name " + std::string(TEST_FILTER) + " .tst", 0},
        {"unregister Name", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(tool + " " + c.args + " 2>/dev/null").first, c.status);
    }
    // SetUp created the import key, so the listing is an empty vector, not an absent result. None
    // of the cases left a filter entry.
    EXPECT_EQ(platform::RegListSubkeys(PI_IMPORT_KEY), std::vector<std::string>{});
}
