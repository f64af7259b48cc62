// The filter host and the export: which filter a file gets, what a filter's answers turn
// into, what reaches the caller's bitmap, and which registry entries and libraries are
// refused.
#include "PicImport.h"
#include "PicImportCairo.h"
#include "PicImportQt.h"
#include "PicImportTestSupport.h"

#include <QImage>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace picimporttest;
using picimport::TImportGraphic;

namespace {

// Loads through the export into a fresh ARGB32 surface; the surface's pixels, or none.
std::optional<std::vector<uint32_t>> loadPixels(const std::string& file, int* width = nullptr) {
    // The surface starts at 0 x 0. It is read back from target after the call, where the export
    // leaves the picture-sized surface, and it is destroyed whether or not the load succeeds.
    PiCairoBitmap target{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0)};
    const PiBitmap bitmap = PiCairoBitmapOf(&target);
    std::optional<std::vector<uint32_t>> pixels;
    // Pixels are returned only on success, but the width is reported either way.
    if (FiltApiLoadPic(file.c_str(), &bitmap)) pixels = pixelsOf(target.surface);
    if (width) *width = cairo_image_surface_get_width(target.surface);
    cairo_surface_destroy(target.surface);
    return pixels;
}

// The message of the import, or "" when it succeeded.
std::string importMessage(const std::string& file) {
    // A fresh TImportGraphic reads the registry on each call, so every call sees the filters
    // registered at that moment.
    try {
        TImportGraphic graphic;
        graphic.ImportFile(file);
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

} // namespace

using PicImport = FilterRegistry;

TEST_F(PicImport, TheFileExtensionChoosesTheFilter) {
    struct Case {
        const char* extensions;
        const char* extensionsEx;
        const char* file;
        bool matches;
    };
    const Case cases[] = {
        {"", "pcx", "photo.PCX", true},           // compared in lower case
        {"PCX", "", "x.pcx", true},               // "Extensions" alone
        {"pcx dcx", "", "x.pcx", false},          // "Extensions" is one text
        {"pcx dcx", "", "x.pcx dcx", true},       //   ... all of it
        {"tga", "pcx", "x.tga", false},           // "ExtensionsEx" wins when present
        {"", "png, gif ,bmp", "a.gif", true},     // commas and blanks separate
        {"", "png gif", "a.GIF", true},           //
        {"", "\"my ext\",raw", "a.my ext", true}, // quotes group
        {"", "\"my ext\",raw", "a.my", false},    //
        {"", "jpeg", "x.JPEG", true},             // the whole extension counts, not 3 letters
        {"", "jpeg", "x.jpe", false},             //
        {"", "bmp", "archive.tar.bmp", true},     // the last dot only
        {"", "bmp", "dir.bmp/file", false},       // not a dot of a folder
        {"", "bmp", "bmp", false},                // no extension at all
        {"", "bmp,,gif", "noext", false},         // an empty entry matches nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case registers a single filter "F", and its key is deleted afterwards, so the next
        // case again finds exactly one filter.
        addFilter("F", TEST_FILTER, c.extensions, c.extensionsEx);
        TImportGraphic graphic;
        ASSERT_EQ(graphic.Filters().size(), 1u);
        EXPECT_EQ(graphic.Filters()[0]->CanImport(c.file), c.matches);
        ASSERT_TRUE(platform::RegDeleteKey(filterKey("F")));
    }
}

TEST_F(PicImport, FilterAnswersBecomeResultsAndMessages) {
    struct Case {
        const char* what;
        const char* library;
        void (*script)(TestFilterState&);
        const char* message; // "" for success
    };
    // Info answers of 8, 2 and 0x7F are accepted, while 1 and 0 are refused. A preference answer
    // of 5556 still imports, but 5311 refuses. Import codes turn into their own messages, and
    // unknown codes show the number. A library that is missing or given by a bare name fails to
    // load.
    const Case cases[] = {
        {"info 8", TEST_FILTER, [](TestFilterState&) {}, ""},
        {"info 2", TEST_FILTER, [](TestFilterState& s) { s.infoResult = 2; }, ""},
        {"info with bit 3", TEST_FILTER, [](TestFilterState& s) { s.infoResult = 0x7F; }, ""},
        {"info 1", TEST_FILTER, [](TestFilterState& s) { s.infoResult = 1; }, "Фильтр не поддерживает импорт!"},
        {"info 0", TEST_FILTER, [](TestFilterState& s) { s.infoResult = 0; }, "Фильтр не поддерживает импорт!"},
        {"preference not supported", TEST_FILTER, [](TestFilterState& s) { s.prefResult = 5556; }, ""},
        {"preference refused", TEST_FILTER, [](TestFilterState& s) { s.prefResult = 5311; },
         "Нехватило памяти для импорта!"},
        {"no preference entry", TEST_FILTER_NO_PROGRESS_AND_PREF, [](TestFilterState&) {}, ""},
        {"import aborted", TEST_FILTER, [](TestFilterState& s) { s.importResult = 5310; }, "Импорт прерван"},
        {"unknown code", TEST_FILTER, [](TestFilterState& s) { s.importResult = 1234; }, "Неизвестная ошибка: 1234"},
        {"internal", TEST_FILTER, [](TestFilterState& s) { s.importResult = -1; }, "Внутренняя ошибка"},
        {"last code", TEST_FILTER, [](TestFilterState& s) { s.importResult = 52428; },
         "Противоречивые данные метафайла (2)"},
        {"not a metafile", TEST_FILTER, [](TestFilterState& s) { s.isMetafile = 0; },
         "Файл не преобразован в формат EMF!"},
        {"metafile never made", TEST_FILTER, [](TestFilterState& s) { s.unknownMetafileId = true; },
         "Файл не преобразован в формат EMF!"},
        {"no GetFilterInfo", TEST_FILTER_NO_INFO, [](TestFilterState&) {}, "Ошибка вызова InfoProcedure"},
        {"no ImportGr", TEST_FILTER_NO_IMPORT, [](TestFilterState&) {}, "Ошибка вызова ImportProcedure"},
        {"library missing", "/nonexistent/libfilter.so", [](TestFilterState&) {},
         "Ошибка загрузки библиотеки \"/nonexistent/libfilter.so\""},
        {"relative library name", "libpicimport_testfilter.so", [](TestFilterState&) {},
         "Ошибка загрузки библиотеки \"libpicimport_testfilter.so\""},
    };
    const std::string file = picture("a.tst", 8, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        addFilter("T", c.library, "", "tst");
        // The shared filter state is cleared before each script, so one case's answers do not
        // carry into the next.
        state().reset();
        c.script(state());
        EXPECT_EQ(importMessage(file), c.message);
        // An empty message means success, so the export must succeed exactly when ImportFile does.
        EXPECT_EQ(loadPixels(file).has_value(), *c.message == 0);
    }
}

TEST_F(PicImport, TheFilterGetsTheRecordsAndPreferenceOfTheProtocol) {
    addFilter("T", TEST_FILTER, "", "tst,jpeg");
    const std::string file = picture("photo.jpeg", 4, 4);
    ASSERT_TRUE(loadPixels(file));
    const TImportFileSpec& record = state().lastSpec;
    // The record's extension is cut to three letters ("jpe"), while the full name holds the whole
    // path and the reserved fields are zero.
    EXPECT_STREQ(record.extension, "jpe"); // a type hint of at most 3 letters
    EXPECT_EQ(std::string(record.fullName), file);
    EXPECT_EQ(record.reserved0 | record.reserved268 | record.reserved272, 0u);
    EXPECT_EQ(state().infoSizeSeen, 36);
    // The preference length counts the terminator: "Yes" takes 4 bytes, and "No" later takes 3.
    EXPECT_EQ(std::string(state().prefValue), "Yes");
    EXPECT_EQ(state().prefLength, 4u);
    EXPECT_EQ(state().registeredPrefHandle, 0u); // before GetFilterInfo, as the protocol has it
    EXPECT_NE(state().registeredContext, 0u);

    // Progress reaches the owner of the filters, and the filter is told to go on.
    state().reset();
    state().progressPercent = 40;
    TImportGraphic graphic;
    int reports = 0;
    graphic.FOnProgress = [&](TImportGraphic* sender) { reports += sender == &graphic; };
    graphic.FShowProgress = false;
    graphic.ImportFile(file);
    EXPECT_EQ(reports, 1);
    EXPECT_NE(state().progressAnswer, 0);
    EXPECT_EQ(std::string(state().prefValue), "No");
    EXPECT_EQ(state().prefLength, 3u);
    EXPECT_FALSE(graphic.Filters()[0]->Loaded()); // unloaded after its import
}

TEST_F(PicImport, FileNamesLongerThanTheRecordAreRefusedNotCut) {
    addFilter("T", TEST_FILTER, "", "tst");
    // base is the length of the pictures folder with its trailing separator. So fits comes to
    // exactly kMaxFileName characters, which the assert shows is 259, and tooLong is one more.
    const size_t base = (folder() / "pictures" / "").string().size();
    const std::string fits = picture(std::string(picimport::kMaxFileName - base - 4, 'n') + ".tst", 3, 3);
    const std::string tooLong = picture(std::string(picimport::kMaxFileName - base - 3, 'n') + ".tst", 3, 3);
    ASSERT_EQ(fits.size(), 259u);
    EXPECT_TRUE(loadPixels(fits));
    EXPECT_EQ(std::string(state().lastSpec.fullName), fits);
    state().reset();
    EXPECT_FALSE(loadPixels(tooLong));
    // An overlong name is refused before the filter is called, not shortened.
    EXPECT_EQ(state().importCalls, 0); // the filter never saw a shortened name
}

TEST_F(PicImport, TheRegistryDecidesWhichFilterRunsAndWhetherAnyDoes) {
    const std::string file = picture("a.tst", 6, 2);
    // Nothing for the extension: false, bitmap untouched.
    addFilter("A", TEST_FILTER, "", "other");
    QImage image(3, 3, QImage::Format_RGB888);
    image.fill(Qt::blue);
    const QImage before = image;
    PiQImageBitmap target(image);
    EXPECT_FALSE(FiltApiLoadPic(file.c_str(), target.bitmap()));
    EXPECT_EQ(image, before);
    EXPECT_EQ(importMessage(file), "Тип файла не поддерживается: \"" + file + "\"");

    // Two filters for one extension: the first in name order runs, and only it.
    addFilter("B", TEST_FILTER, "", "tst");
    addFilter("C", TEST_FILTER_NO_IMPORT, "", "tst");
    EXPECT_TRUE(loadPixels(file));
    // A now comes first and fails, and the import does not fall back to B.
    addFilter("A", TEST_FILTER_NO_IMPORT, "", "tst");
    EXPECT_EQ(importMessage(file), "Ошибка вызова ImportProcedure");
    EXPECT_FALSE(loadPixels(file));

    // One entry that cannot be opened spoils every call, whatever the file.
    ASSERT_TRUE(platform::RegDeleteKey(filterKey("A")));
    ASSERT_TRUE(loadPixels(file));
    // An entry folder that is a link to a directory cannot be opened. Its key is then named in the
    // message, and every import fails until the link is removed.
    std::filesystem::create_directory_symlink(folder(), entryFolder("Linked"));
    const std::string key = std::string(picimport::kImportKey) + "\\Linked";
    EXPECT_EQ(importMessage(file), "Не смог открыть \"" + key + "\"!");
    EXPECT_FALSE(loadPixels(file));
    std::filesystem::remove(entryFolder("Linked"));

    // No import key at all.
    std::filesystem::remove_all(root() / "SOFTWARE");
    EXPECT_EQ(importMessage(file), std::string("Не смог открыть \"") + picimport::kImportKey + "\"!");
    EXPECT_FALSE(loadPixels(file));
    ::unsetenv(platform::kRegistryRootVariable);
    ::setenv(platform::kRegistryRootVariable, (folder() / "no such root").c_str(), 1);
    EXPECT_FALSE(loadPixels(file));
}

TEST_F(PicImport, EntriesAndLibrariesThatOthersCouldChangeAreRefused) {
    const std::string file = picture("a.tst", 4, 4);
    const auto library = folder() / "libfilter.so";
    // The filter is copied into the test folder so that its mode and owner can be changed freely.
    std::filesystem::copy_file(TEST_FILTER, library);
    addFilter("T", library.string(), "", "tst");
    ASSERT_TRUE(loadPixels(file));

    struct Change {
        const char* what;
        std::filesystem::path path;
        std::function<int(const char*)> change;
        std::function<int(const char*)> undo;
        bool needsRoot;
    };
    const auto values = *platform::RegistryValuesPath(filterKey("T"));
    // writable(extra) sets 0755 plus the extra bits, so writable(0) restores 0755. owner(uid) sets
    // that user and group 0.
    const auto writable = [](mode_t extra) { return [extra](const char* p) { return ::chmod(p, 0755 | extra); }; };
    const auto owner = [](uid_t uid) { return [uid](const char* p) { return ::chown(p, uid, 0); }; };
    const Change changes[] = {
        {"library writable by others", library, writable(S_IWOTH), writable(0), false},
        {"library writable by its group", library, writable(S_IWGRP), writable(0), false},
        {"library owned by another user", library, owner(65534), owner(::geteuid()), true},
        {"entry writable by others", values, writable(S_IWOTH), [](const char* p) { return ::chmod(p, 0644); }, false},
        {"entry owned by another user", values, owner(65534), owner(::geteuid()), true},
        {"entry folder writable by its group", entryFolder("T"), writable(S_IWGRP), writable(0), false},
        {"import key writable by others", entryFolder("T").parent_path(), writable(S_IWOTH), writable(0), false},
    };
    // Each change must make the load fail and its undo must make it pass again, so every check
    // starts from an accepted setup.
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue; // only root can give a file away
        ASSERT_EQ(c.change(c.path.c_str()), 0);
        EXPECT_FALSE(loadPixels(file));
        ASSERT_EQ(c.undo(c.path.c_str()), 0);
        EXPECT_TRUE(loadPixels(file));
    }

    // A link to the library is not a library.
    const auto link = folder() / "link.so";
    // The link points to the library that was just accepted, and is refused all the same.
    std::filesystem::create_symlink(library, link);
    addFilter("T", link.string(), "", "tst");
    EXPECT_FALSE(loadPixels(file));
}

TEST_F(PicImport, ThePictureIsDrawnOverTheBitmapInItsOwnFormat) {
    addFilter("T", TEST_FILTER, "", "tst");
    // The 6 x 2 picture has green left columns and is transparent elsewhere.
    const std::string file = picture("a.tst", 6, 2, 0x00FF00); // left 3 columns green, the rest transparent

    // A QImage in a format cairo cannot draw into keeps it.
    for (const QImage::Format format : {QImage::Format_RGB888, QImage::Format_RGB32, QImage::Format_Grayscale8}) {
        SCOPED_TRACE(format);
        QImage image(4, 4, format);
        image.fill(Qt::blue);
        const QImage before = image;
        PiQImageBitmap target(image);
        ASSERT_TRUE(FiltApiLoadPic(file.c_str(), target.bitmap()));
        // The bitmap is resized to the picture but keeps its own format.
        ASSERT_EQ(image.size(), QSize(6, 2));
        EXPECT_EQ(image.format(), format);
        // Green left half over the old blue, which shows through the transparent right
        // half; the grown area starts black.
        QImage expected = before.copy(0, 0, 6, 2).convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) expected.setPixel(x, y, qRgb(0, 255, 0));
        expected = expected.convertToFormat(format);
        EXPECT_EQ(image, expected);
    }

    // A cairo surface keeps its format too.
    PiCairoBitmap target{cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)};
    const PiBitmap bitmap = PiCairoBitmapOf(&target);
    ASSERT_TRUE(FiltApiLoadPic(file.c_str(), &bitmap));
    EXPECT_EQ(cairo_image_surface_get_format(target.surface), CAIRO_FORMAT_RGB24);
    EXPECT_EQ(cairo_image_surface_get_width(target.surface), 6);
    EXPECT_EQ(cairo_image_surface_get_height(target.surface), 2);
    // Only the low 24 bits are compared, since an RGB24 pixel leaves its top byte unused.
    EXPECT_EQ(pixelsOf(target.surface)[0] & 0xFFFFFF, 0x00FF00u);
    cairo_surface_destroy(target.surface);
}

TEST_F(PicImport, ConcurrentCallsGiveTheSamePicturesAndNeverOverlapInTheFilter) {
    addFilter("T", TEST_FILTER, "", "tst");
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::vector<std::string> files;
    std::vector<std::vector<uint32_t>> alone;
    for (int i = 0; i < kThreads; ++i) {
        // Each picture has its own size and colour, so a result that went to the wrong caller
        // cannot match.
        files.push_back(picture("p" + std::to_string(i) + ".tst", 5 + i, 3 + 2 * i, 0x102030u * (i + 1)));
        alone.push_back(*loadPixels(files.back()));
    }
    state().reset();
    // The filter sleeps 2 ms per call. With eight threads making four calls each, all 32 calls
    // must arrive, none may overlap inside the filter, and every picture must equal the one loaded
    // alone.
    state().sleepMicroseconds = 2000; // long enough for unserialised calls to meet
    std::vector<std::thread> threads;
    std::vector<int> mismatches(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) mismatches[i] += loadPixels(files[i]) != alone[i];
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    EXPECT_EQ(state().importCalls, kThreads * kRounds);
    EXPECT_EQ(state().overlaps, 0);
}
