// The measurement's results as people and programs read them: text tables, CSV, JSON.
#pragma once

#include "Measurement.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace bench {

// Per path over many files.
struct PathSummary {
    int number = 0;
    QString caption;
    int decoded = 0;
    int failed = 0;
    double medianMegapixelsPerSecond = 0;
    std::optional<double> geometricMeanRatio; // to path 2, over the files both decoded
};

std::vector<PathSummary> Summarise(const std::vector<FileResult>& files);

enum class ReportFormat { Text, Csv, Json };

// The figures of one file's paths as a table (follows the file's log block).
QString MeasurementTable(const FileResult& file, bool withFidelity);
// The table over many files.
QString SummaryTable(const std::vector<PathSummary>& summary);

// One row per file and path, with a header line.
QString CsvReport(const std::vector<FileResult>& files);
// The same content, plus the summary and the files that were skipped as not JPEG.
QString JsonReport(const std::vector<FileResult>& files, const QStringList& skipped);

} // namespace bench
