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

namespace platform {

inline constexpr const char* kRegistryRootVariable = "JPEGBENCH_REGISTRY_ROOT";
inline constexpr const char* kDefaultRegistryRoot = "/etc/jpegbench/registry";

// The root in force now.
std::filesystem::path RegistryRoot();

// The folder of a key such as "SOFTWARE\Vendor\Product" (backslashes or slashes), or none
// when the name could leave the root: empty, absolute, or with an empty, "." or ".."
// part, or a part holding a NUL byte.
std::optional<std::filesystem::path> RegistryKeyPath(std::string_view key);

// Reading: none when the key, the value or its type is missing, or the file is damaged.
std::optional<uint32_t> RegReadDword(std::string_view key, std::string_view name);
std::optional<std::string> RegReadString(std::string_view key, std::string_view name);

// Writing creates the key's folders as needed. False when the key name is refused, the
// value name or text cannot be stored (empty name, a tab, line break or NUL in it), or
// the file system refuses (no right to write the root, for instance).
[[nodiscard]] bool RegWriteDword(std::string_view key, std::string_view name, uint32_t value);
[[nodiscard]] bool RegWriteString(std::string_view key, std::string_view name, std::string_view value);

namespace registry_testing {
// Called after the new value file is complete and before it replaces the old one, so that
// a test can stop the process at the worst moment. Empty: nothing is called.
void SetBeforeRenameHook(std::function<void()> hook);
} // namespace registry_testing

} // namespace platform
