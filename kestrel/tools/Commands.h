// The sub-commands of the kestrel tool; each lives in a source of its own and joins the
// table in kestrel.cpp with one line.
#pragma once

#include "ToolSupport.h"

namespace kestreltool {

extern const Command cDecodeCommand;
extern const Command cEncodeCommand;
extern const Command cInfoCommand;
extern const Command cTransformCommand;

} // namespace kestreltool
