// The folder of the running program, for files that ship beside it (run-time libraries,
// plug-ins). Found from the program's own path, never from the current folder.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The absolute folder of the running program (from /proc/self/exe), or with `sub` given that
// folder's entry `sub`; empty when the program's path is unknown.
std::string ProgramFolder(std::string_view sub = {});

} // namespace platform
