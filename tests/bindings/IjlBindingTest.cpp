// The run-time binding of the vendor JPEG library: where it looks for the library, and the
// processor setting that it stores in the registry.
#include "IJL.h"
#include "JPEG_IO.h"
#include "AppTestSupport.h"
#include "Registry.h"

#include <gtest/gtest.h>

#include <QImage>

using apptest::fixtureName;
using JPEG_IO::LoadBmpFromJpegFile;

TEST(IjlBinding, MissingLibraryOrUnsafeNameMakesThePathFail) {
    EXPECT_FALSE(IJL::ijlLoadDll("/nonexistent/libijl15.so"));
    EXPECT_FALSE(IJL::ijlLoaded());
    EXPECT_FALSE(IJL::ijlLoadDll("bin/libijl15.so")); // relative to the current directory: never
    EXPECT_FALSE(IJL::ijlLoaded());
    QImage bitmap(0, 0, QImage::Format_BGR888);
    EXPECT_FALSE(LoadBmpFromJpegFile(&bitmap, fixtureName("420.jpg"), false));

    // By plain name it is found in the program's own folder, where the build puts it.
    EXPECT_TRUE(IJL::ijlLoadDll(IJL::kLibraryName));
    EXPECT_TRUE(LoadBmpFromJpegFile(&bitmap, fixtureName("420.jpg"), false));
    IJL::ijlUnloadDll();
    EXPECT_FALSE(IJL::ijlRead);
}

TEST(IjlProcessor, CodeFromVendorFamilyModelAndFeatures) {
    constexpr uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
    auto signature = [](uint32_t family, uint32_t model) { return (family << 8) | (model << 4); };
    struct Case {
        const char* vendor;
        uint32_t signature, features, code;
    } cases[] = {
        {"GenuineIntel", signature(5, 2), 0, 1},
        {"GenuineIntel", signature(6, 1), 0, 2},
        {"GenuineIntel", signature(6, 0), 0, 2},
        {"GenuineIntel", signature(6, 3), 0, 4},
        {"GenuineIntel", signature(6, 1), mmx, 3},
        {"GenuineIntel", signature(6, 5), mmx, 4}, // MMX does not lower a higher code
        {"GenuineIntel", signature(6, 7), mmx | sse, 5},
        {"GenuineIntel", signature(15, 2), mmx | sse | sse2, 6},
        {"GenuineIntel", signature(4, 0), 0, 0},
        {"AuthenticAMD", signature(6, 3), 0, 0},
        {"AuthenticAMD", signature(5, 8), mmx, 3},
        {"AuthenticAMD", signature(15, 15), sse2, 6},
        {"GenuineIntel ", signature(5, 2), 0, 0}, // the vendor text must match exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.signature) + " " + std::to_string(c.features));
        EXPECT_EQ(IJL::ProcessorCode({c.vendor, 1, c.signature, c.features}), c.code);
    }
    EXPECT_FALSE(IJL::ProcessorCode({"GenuineIntel", 0, 0, sse2})); // no identification leaf 1

    const auto self = IJL::DetectProcessor();
#if defined(__x86_64__)
    ASSERT_TRUE(self);
    EXPECT_EQ(IJL::ProcessorCode(*self), 6u); // every x86-64 processor has SSE2
#endif
}

TEST(IjlProcessor, SetIJLCPUKeyStoresOnceAndNeedsNoWriteWhenEqual) {
    apptest::ScopedRegistry registry;
    const IJL::CpuIdentity sse2{"AuthenticAMD", 1, 0xF00, 1u << 26};
    const IJL::CpuIdentity plain{"AuthenticAMD", 1, 0x500, 0};
    ASSERT_TRUE(IJL::SetIJLCPUKey(sse2));
    EXPECT_EQ(platform::RegReadDword(IJL_CPU_KEY, IJL_CPU_VALUE), 6u);
    EXPECT_FALSE(IJL::SetIJLCPUKey(std::nullopt)); // no identification
    EXPECT_FALSE(IJL::SetIJLCPUKey(IJL::CpuIdentity{"GenuineIntel", 0, 0, 0}));

    // The library reads what was stored.
    ASSERT_TRUE(IJL::ijlLoadDll(IJL_LIBRARY));
    EXPECT_EQ(IJL::ijlGetLibVersion()->UseCPU, 6);
    EXPECT_EQ(IJL::ijlGetLibVersion()->major, 1);
    IJL::ijlUnloadDll();

    // Writes into the key now fail, for root too (its lock is a folder): an equal value
    // needs no write, another one fails.
    const auto keyFolder = platform::RegistryKeyPath(IJL_CPU_KEY);
    ASSERT_TRUE(keyFolder);
    std::filesystem::remove(*keyFolder / ".lock");
    std::filesystem::create_directory(*keyFolder / ".lock");
    ASSERT_FALSE(platform::RegWriteDword(IJL_CPU_KEY, "other", 1));
    EXPECT_TRUE(IJL::SetIJLCPUKey(sse2));
    EXPECT_FALSE(IJL::SetIJLCPUKey(plain));
    EXPECT_EQ(platform::RegReadDword(IJL_CPU_KEY, IJL_CPU_VALUE), 6u);

    // A root that cannot be created at all: stored counts as 0.
    registry.makeUnwritable();
    EXPECT_FALSE(IJL::SetIJLCPUKey(sse2));
    EXPECT_TRUE(IJL::SetIJLCPUKey(IJL::CpuIdentity{"Other", 1, 0x400, 0})); // code 0 equals "nothing stored"
}
