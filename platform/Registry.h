// A small machine-wide registry: keys are folders below a root, and each key keeps its
// typed values in one text file that is replaced atomically (written beside it, then
// renamed), so a crash leaves either the old or the new values, never half of them.
//
// The root is /etc/jpegbench/registry unless the environment variable
// JPEGBENCH_REGISTRY_ROOT names another folder (read with secure_getenv, so set-user-id
// programs ignore it). Only someone who may write the root can store values, as with a
// machine-wide key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr const char* kRegistryRootVariable = "JPEGBENCH_REGISTRY_ROOT";
inline constexpr const char* kDefaultRegistryRoot = "/etc/jpegbench/registry";

// The root in force now.
std::filesystem::path RegistryRoot();

// The folder of a key such as "SOFTWARE\Vendor\Product" (backslashes or slashes), or none
// when the name could leave the root: empty, absolute, or with an empty, "." or ".."
// part, or a part holding a NUL byte. The file system is not consulted.
std::optional<std::filesystem::path> RegistryKeyPath(std::string_view key);

// The file that holds a key's values (it need not exist yet); none as for RegistryKeyPath.
std::optional<std::filesystem::path> RegistryValuesPath(std::string_view key);

// Every reading, listing, writing and deleting call below refuses a key whose folder, or
// any folder between it and the root, is a symbolic link or not a folder: a link inside
// the root is never followed out of it.

// Whether the key exists (can be opened).
bool RegKeyExists(std::string_view key);

// The names of a key's subkeys in name order (byte order), or none when the key cannot be
// opened. A subkey that is a symbolic link is listed (opening it then fails).
std::optional<std::vector<std::string>> RegListSubkeys(std::string_view key);

// Reading: none when the key, the value or its type is missing, or the file is damaged.
std::optional<uint32_t> RegReadDword(std::string_view key, std::string_view name);
std::optional<std::string> RegReadString(std::string_view key, std::string_view name);

// Writing creates the key's folders as needed. False when the key name is refused, the
// value name or text cannot be stored (empty name, a tab, line break or NUL in it), or
// the file system refuses (no right to write the root, for instance).
[[nodiscard]] bool RegWriteDword(std::string_view key, std::string_view name, uint32_t value);
[[nodiscard]] bool RegWriteString(std::string_view key, std::string_view name, std::string_view value);

// Stores several text values in one step: a reader sees all of them or none of them
// (a key that did not exist appears complete).
[[nodiscard]] bool RegWriteStrings(std::string_view key,
                                   const std::vector<std::pair<std::string, std::string>>& values);

// Removes a key with its values and subkeys; false when it does not exist or cannot go.
[[nodiscard]] bool RegDeleteKey(std::string_view key);

namespace registry_testing {
// Called after the new value file is complete and before it replaces the old one, so that
// a test can stop the process at the worst moment. Empty: nothing is called.
void SetBeforeRenameHook(std::function<void()> hook);
} // namespace registry_testing

} // namespace platform
