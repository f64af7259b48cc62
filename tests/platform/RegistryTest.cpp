// The machine-wide registry stand-in: typed values per key, key names that cannot leave
// the root, and value files that a crash cannot leave half-written.
#include "Registry.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using apptest::ScopedRegistry;

TEST(Registry, TypedValuesPerKeySurviveOtherWrites) {
    ScopedRegistry registry;
    const std::string key = "SOFTWARE\\Vendor\\Product";
    // Reading from a key that does not exist gives an empty result, not a value.
    EXPECT_FALSE(platform::RegReadDword(key, "USECPU")); // no key yet

    ASSERT_TRUE(platform::RegWriteDword(key, "USECPU", 6));
    ASSERT_TRUE(platform::RegWriteString(key, "Path", "/usr/lib/filter one.so"));
    // 4294967295 is the largest 32-bit value, so this write would show any truncation.
    ASSERT_TRUE(platform::RegWriteDword(key, "USECPU", 4294967295u)); // replaces, keeps "Path"
    EXPECT_EQ(platform::RegReadDword(key, "USECPU"), 4294967295u);
    EXPECT_EQ(platform::RegReadString(key, "Path"), "/usr/lib/filter one.so");
    EXPECT_FALSE(platform::RegReadString(key, "USECPU")); // a value is read as its own type only
    // Forward slashes address the same key as backslashes.
    EXPECT_EQ(platform::RegReadDword("SOFTWARE/Vendor/Product", "USECPU"), 4294967295u);
    // Each segment of a key name becomes a nested folder below the registry root.
    EXPECT_TRUE(std::filesystem::is_directory(registry.folder() / "registry" / "SOFTWARE" / "Vendor" / "Product"));

    // Values are stored one per line, so a newline in a value is refused. The name may be neither
    // empty nor contain a tab, since the fields on a line are separated by tabs.
    EXPECT_FALSE(platform::RegWriteString(key, "Bad", "two\nlines")); // would forge a second value
    EXPECT_FALSE(platform::RegWriteDword(key, "", 1));
    EXPECT_FALSE(platform::RegWriteDword(key, "a\tb", 1));
}

TEST(Registry, KeyNamesThatWouldLeaveTheRootAreRefused) {
    ScopedRegistry registry;
    // The keys tried are empty, start with a separator, are absolute, or hold ".", ".." or empty
    // segments or a trailing separator. Each is refused alike by the path lookup, the write and
    // the read.
    for (const char* key : {"", "\\SOFTWARE", "/etc", "..", "SOFTWARE\\..\\..\\outside", "SOFTWARE/../x", "a\\.\\b",
                            "a\\\\b", "a\\", "./a"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(platform::RegistryKeyPath(key));
        EXPECT_FALSE(platform::RegWriteDword(key, "v", 1));
        EXPECT_FALSE(platform::RegReadDword(key, "v"));
    }
    // A name with an embedded NUL byte is refused as well.
    EXPECT_FALSE(platform::RegistryKeyPath(std::string_view("a\0b", 3)));
    EXPECT_FALSE(std::filesystem::exists(registry.folder() / "outside"));
    // "..b" is an ordinary name: only a whole ".." segment is refused.
    EXPECT_EQ(platform::RegistryKeyPath("A\\..b\\c"), registry.folder() / "registry" / "A" / "..b" / "c");
}

TEST(Registry, ACrashBeforeTheRenameLeavesTheOldValue) {
    ScopedRegistry registry;
    const std::string key = "SOFTWARE\\Vendor";
    ASSERT_TRUE(platform::RegWriteDword(key, "USECPU", 3));

    // Forking lets the hook's _exit end only the child, while the parent checks what the
    // interrupted write left.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook exits with 7 just before the rename, so the new value never replaces the stored
        // one.
        platform::registry_testing::SetBeforeRenameHook([] { _exit(7); }); // the crash
        (void)platform::RegWriteDword(key, "USECPU", 6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7); // it did stop inside the write

    EXPECT_EQ(platform::RegReadDword(key, "USECPU"), 3u);
    // A later write succeeds, whatever the interrupted one left in the key's folder.
    ASSERT_TRUE(platform::RegWriteDword(key, "USECPU", 6)); // the leftover does not get in the way
    EXPECT_EQ(platform::RegReadDword(key, "USECPU"), 6u);
}

TEST(Registry, NoRightToWriteTheRootIsAFailureNotACrash) {
    ScopedRegistry registry;
    // The root now lies below a regular file and cannot be created, so writes and reads both fail
    // by returning nothing.
    registry.makeUnwritable();
    EXPECT_FALSE(platform::RegWriteDword("SOFTWARE\\Vendor", "USECPU", 6));
    EXPECT_FALSE(platform::RegReadDword("SOFTWARE\\Vendor", "USECPU"));
}

TEST(Registry, DamagedLinesAreSkipped) {
    ScopedRegistry registry;
    const std::string key = "K";
    ASSERT_TRUE(platform::RegWriteDword(key, "good", 5));
    const auto file = registry.folder() / "registry" / "K" / "values";
    auto text = testsupport::readFile(file);
    // Three bad lines: one with no tabs, a dword that is not a number, and one above 4294967295.
    // Each is skipped, while the good line is still read.
    const std::string junk = "garbage without tabs\ndword\tbad\t12x\ndword\thuge\t99999999999\n";
    text.insert(text.end(), junk.begin(), junk.end());
    testsupport::writeFile(file, text);
    EXPECT_EQ(platform::RegReadDword(key, "good"), 5u);
    EXPECT_FALSE(platform::RegReadDword(key, "bad"));
    EXPECT_FALSE(platform::RegReadDword(key, "huge"));
}

TEST(Registry, SubkeysAreListedInNameOrderAndEntriesAppearWhole) {
    ScopedRegistry registry;
    EXPECT_FALSE(platform::RegListSubkeys("Parent"));
    // The subkeys are written in the order b, A, a, Z; the listing puts upper-case before
    // lower-case letters, as byte order does.
    for (const char* name : {"b", "A", "a", "Z"})
        ASSERT_TRUE(platform::RegWriteStrings(std::string("Parent\\") + name, {{"Name", name}, {"Path", "/p"}}));
    ASSERT_TRUE(platform::RegWriteDword("Parent", "own", 1)); // the parent's own values are not subkeys
    EXPECT_EQ(platform::RegListSubkeys("Parent"), (std::vector<std::string>{"A", "Z", "a", "b"}));
    EXPECT_EQ(platform::RegReadString("Parent\\Z", "Name"), "Z");
    // Writing several strings to an existing key merges them: Name is kept, Path is replaced and
    // Extra is added.
    ASSERT_TRUE(platform::RegWriteStrings("Parent\\Z", {{"Path", "/q"}, {"Extra", "e"}}));
    EXPECT_EQ(platform::RegReadString("Parent\\Z", "Name"), "Z");
    EXPECT_EQ(platform::RegReadString("Parent\\Z", "Path"), "/q");

    EXPECT_TRUE(platform::RegDeleteKey("Parent\\Z"));
    // Deleting a key that is already gone returns false.
    EXPECT_FALSE(platform::RegDeleteKey("Parent\\Z"));
    EXPECT_EQ(platform::RegListSubkeys("Parent"), (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_FALSE(platform::RegKeyExists("Parent\\Z"));
    EXPECT_TRUE(platform::RegKeyExists("Parent\\A"));
}

TEST(Registry, LinksInsideTheRootAreNotFollowed) {
    ScopedRegistry registry;
    const auto outside = registry.folder() / "outside";
    std::filesystem::create_directories(outside / "Sub");
    testsupport::writeFile(outside / "Sub" / "values", {'s', 'z', '\t', 'P', '\t', 'x', '\n'});
    ASSERT_TRUE(platform::RegWriteString("Keys\\Real", "P", "y"));
    const auto keys = registry.folder() / "registry" / "Keys";
    // A folder link and a file link placed directly inside the root.
    std::filesystem::create_directory_symlink(outside, keys / "Linked");
    std::filesystem::create_symlink(outside / "Sub" / "values", keys / "Real" / "values.link");

    // The link's name is still listed, but the link cannot be used as a key, neither to read nor
    // to write nor to delete.
    EXPECT_EQ(platform::RegListSubkeys("Keys"), (std::vector<std::string>{"Linked", "Real"}));
    EXPECT_FALSE(platform::RegKeyExists("Keys\\Linked"));
    EXPECT_FALSE(platform::RegReadString("Keys\\Linked\\Sub", "P"));
    EXPECT_FALSE(platform::RegListSubkeys("Keys\\Linked"));
    EXPECT_FALSE(platform::RegWriteString("Keys\\Linked\\New", "P", "z"));
    EXPECT_FALSE(platform::RegDeleteKey("Keys\\Linked\\Sub"));
    // The refused write created nothing outside, and the refused delete removed nothing there.
    EXPECT_FALSE(std::filesystem::exists(outside / "New"));
    EXPECT_TRUE(std::filesystem::exists(outside / "Sub"));

    // A values file that is a link is not read either.
    std::filesystem::rename(keys / "Real" / "values.link", keys / "Real" / "values");
    // The key's values file is now a link to the file outside, and it is not read.
    EXPECT_FALSE(platform::RegReadString("Keys\\Real", "P"));
}
