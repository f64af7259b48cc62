// Runs the Load command on files and folders without a window: prints each file's log
// block, the measurement figures and a summary, and writes machine-readable reports.
#pragma once

#include "Reports.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace bench {

struct HeadlessOptions {
    QStringList inputs; // files, and folders searched recursively for JPEG content
    QString saveDir;    // empty: save nothing
    bool setPixelFormat = false;
    bool smoothing = false;
    bool hqMode = false;
    MeasureOptions measure;
    std::optional<ReportFormat> format; // of standard output, or of the report file
    QString reportFile;                 // empty: the format goes to standard output
    QString chartFile;                  // empty: no chart
};

// Returns the process exit status: 0 when every Load command ran to its end, 1 when an
// error stopped one, 2 when an input could not be read or nothing was found.
int RunHeadless(const HeadlessOptions& options);

// The files that Inputs name: each file as given, and every file under each folder whose
// content starts like a JPEG stream, in name order. Folder entries that are not JPEG go to
// Skipped; inputs that do not exist to Missing.
QStringList CollectFiles(const QStringList& Inputs, QStringList* Skipped, QStringList* Missing);

} // namespace bench
