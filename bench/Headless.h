// Runs the Load command on one file without a window and prints the log block.
#pragma once

#include <QString>

namespace bench {

struct HeadlessOptions {
    QString file;
    QString saveDir; // empty: save nothing
    bool setPixelFormat = false;
    bool smoothing = false;
    bool hqMode = false;
};

// Returns the process exit status: 0 when the command ran to its end.
int RunHeadless(const HeadlessOptions& options);

} // namespace bench
