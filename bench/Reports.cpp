/*
 * Turns per-file measurement results into text tables, CSV and JSON. Summarise folds every file's
 * paths into one entry per path number, in the order the numbers first appear, counting decodes
 * and failures and collecting speeds and ratios to path 2; JsonReport calls it for its summary.
 * The formatters share status, which names a path "not run", "decoded" or "failed", and fixed, so
 * a figure reads alike in each format. Timings appear only for a path that decoded with at least
 * one run; other rows carry the status and blank or null figures.
 */
#include "Reports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace bench {

namespace {

// Fixed-point with the given number of decimals, e.g. 12.3456 at 3 gives "12.346".
QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// An infinite PSNR prints as "inf"; finite values get two decimals.
QString psnrText(double psnr) {
    return std::isinf(psnr) ? QStringLiteral("inf") : fixed(psnr, 2);
}

// A path that did not run is "not run" whatever its decoded flag says; one that ran without
// decoding is "failed".
QString status(const PathResult& path) {
    if (!path.ran) return QStringLiteral("not run");
    return path.decoded ? QStringLiteral("decoded") : QStringLiteral("failed");
}

// Quotes a field only when it holds a comma, a quote or a newline, doubling inner quotes: a"b,c
// becomes "a""b,c".
QString csvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// An empty optional, NaN or an infinity becomes JSON null, as JSON has no number for them.
QJsonValue number(std::optional<double> value) {
    return value && std::isfinite(*value) ? QJsonValue(*value) : QJsonValue();
}

} // namespace

// Two passes: the first makes one entry per path number and counts decoded and failed paths (a
// path that did not run counts as neither); the second rescans all files for each entry's timed
// decodes.
std::vector<PathSummary> Summarise(const std::vector<FileResult>& files) {
    std::vector<PathSummary> summary;
    for (const FileResult& file : files)
        for (const PathResult& path : file.paths) {
            // Matched on number alone, so the caption kept is the one from the first file that has
            // this path.
            auto entry = std::find_if(summary.begin(), summary.end(),
                                      [&](const PathSummary& s) { return s.number == path.number; });
            if (entry == summary.end()) {
                summary.push_back({path.number, path.caption, 0, 0, 0, std::nullopt});
                entry = summary.end() - 1;
            }
            if (path.decoded)
                ++entry->decoded;
            else if (path.ran)
                ++entry->failed;
        }
    // Speeds of 0 or below stay out of the median; ratios are averaged geometrically through their
    // logs, e.g. ratios 2 and 0.5 give exp((ln 2 + ln 0.5) / 2) = 1.
    for (PathSummary& entry : summary) {
        std::vector<double> speeds;
        double logSum = 0;
        int ratios = 0;
        for (const FileResult& file : files)
            for (const PathResult& path : file.paths) {
                if (path.number != entry.number || !path.decoded || path.timing.runs == 0) continue;
                if (path.timing.megapixelsPerSecond > 0) speeds.push_back(path.timing.megapixelsPerSecond);
                if (path.timing.ratioToPath2) {
                    logSum += std::log(*path.timing.ratioToPath2);
                    ++ratios;
                }
            }
        entry.medianMegapixelsPerSecond = Median(std::move(speeds));
        // With no ratios the optional stays empty, shown as "-" in the table and null in JSON.
        if (ratios > 0) entry.geometricMeanRatio = std::exp(logSum / ratios);
    }
    return summary;
}

// A negative width in arg left-aligns and a positive one right-aligns; the header and each row use
// the same widths so the columns line up in monospaced text.
QString MeasurementTable(const FileResult& file, bool withFidelity) {
    QString out = QStringLiteral("%1  %2 %3 %4 %5 %6 %7 %8")
                      .arg(QStringLiteral("path"), -4)
                      .arg(QStringLiteral("caption"), -20)
                      .arg(QStringLiteral("runs"), 5)
                      .arg(QStringLiteral("min ms"), 10)
                      .arg(QStringLiteral("median ms"), 10)
                      .arg(QStringLiteral("spread ms"), 10)
                      .arg(QStringLiteral("MP/s"), 9)
                      .arg(QStringLiteral("vs 2"), 6);
    // The fidelity columns are added to the header only when asked for, and rows add them under
    // the same flag.
    if (withFidelity)
        out += QStringLiteral(" %1 %2").arg(QStringLiteral("PSNR dB"), 8).arg(QStringLiteral("max diff"), 8);
    out += QLatin1Char('\n');
    for (const PathResult& path : file.paths) {
        QString line = QStringLiteral("%1  %2 ").arg(path.number, -4).arg(path.caption, -20);
        // A row without timing gives just the status after the caption.
        if (!path.decoded || path.timing.runs == 0) {
            out += line + status(path) + QLatin1Char('\n');
            continue;
        }
        const TimingFigures& t = path.timing;
        line += QStringLiteral("%1 %2 %3 %4 %5 %6")
                    .arg(t.runs, 5)
                    .arg(fixed(t.minMs, 3), 10)
                    .arg(fixed(t.medianMs, 3), 10)
                    .arg(fixed(t.spreadMs, 3), 10)
                    .arg(fixed(t.megapixelsPerSecond, 1), 9)
                    .arg(t.ratioToPath2 ? fixed(*t.ratioToPath2, 2) : QStringLiteral("-"), 6);
        // No fidelity means there was no reference picture; a size mismatch shows the decoded size
        // instead of PSNR and maximum difference.
        if (withFidelity) {
            if (!path.fidelity)
                line += QStringLiteral(" %1").arg(QStringLiteral("no reference"), 17);
            else if (!path.fidelity->sizeMatches)
                line += QStringLiteral(" WRONG SIZE %1x%2")
                            .arg(path.fidelity->size.width())
                            .arg(path.fidelity->size.height());
            else
                line +=
                    QStringLiteral(" %1 %2").arg(psnrText(path.fidelity->psnr), 8).arg(path.fidelity->maxDifference, 8);
        }
        out += line + QLatin1Char('\n');
    }
    return out;
}

// The median speed shows "-" when nothing decoded, so its 0 is not read as a measured speed.
QString SummaryTable(const std::vector<PathSummary>& summary) {
    QString out = QStringLiteral("%1  %2 %3 %4 %5 %6\n")
                      .arg(QStringLiteral("path"), -4)
                      .arg(QStringLiteral("caption"), -20)
                      .arg(QStringLiteral("decoded"), 8)
                      .arg(QStringLiteral("failed"), 7)
                      .arg(QStringLiteral("median MP/s"), 12)
                      .arg(QStringLiteral("geomean vs 2"), 13);
    for (const PathSummary& s : summary)
        out += QStringLiteral("%1  %2 %3 %4 %5 %6\n")
                   .arg(s.number, -4)
                   .arg(s.caption, -20)
                   .arg(s.decoded, 8)
                   .arg(s.failed, 7)
                   .arg(s.decoded ? fixed(s.medianMegapixelsPerSecond, 1) : QStringLiteral("-"), 12)
                   .arg(s.geometricMeanRatio ? fixed(*s.geometricMeanRatio, 3) : QStringLiteral("-"), 13);
    return out;
}

// The file's columns repeat on each of its path rows; the header-derived columns are empty when
// the file has no parsed header.
QString CsvReport(const std::vector<FileResult>& files) {
    QString out =
        QStringLiteral("file,bytes,width,height,sampling,process,completed,path,caption,status,runs,min_ms,median_ms,"
                       "spread_ms,mp_per_s,ratio_to_path2,psnr_db,max_diff,size_ok\n");
    for (const FileResult& file : files)
        for (const PathResult& path : file.paths) {
            // The same timing rule as the table; runs is still written for untimed paths.
            const bool timed = path.decoded && path.timing.runs > 0;
            const TimingFigures& t = path.timing;
            // PSNR and maximum difference are filled only when the sizes matched; size_ok is empty
            // when there is no fidelity at all.
            QStringList row{csvField(file.file),
                            QString::number(file.bytes),
                            file.header ? QString::number(file.header->width) : QString(),
                            file.header ? QString::number(file.header->height) : QString(),
                            file.header ? csvField(file.header->sampling) : QString(),
                            file.header ? file.header->process : QString(),
                            file.completed ? QStringLiteral("yes") : QStringLiteral("no"),
                            QString::number(path.number),
                            csvField(path.caption),
                            status(path),
                            QString::number(t.runs),
                            timed ? fixed(t.minMs, 3) : QString(),
                            timed ? fixed(t.medianMs, 3) : QString(),
                            timed ? fixed(t.spreadMs, 3) : QString(),
                            timed ? fixed(t.megapixelsPerSecond, 2) : QString(),
                            t.ratioToPath2 ? fixed(*t.ratioToPath2, 4) : QString(),
                            path.fidelity && path.fidelity->sizeMatches ? psnrText(path.fidelity->psnr) : QString(),
                            path.fidelity && path.fidelity->sizeMatches ? QString::number(path.fidelity->maxDifference)
                                                                        : QString(),
                            path.fidelity ? (path.fidelity->sizeMatches ? QStringLiteral("yes") : QStringLiteral("no"))
                                          : QString()};
            out += row.join(QLatin1Char(',')) + QLatin1Char('\n');
        }
    return out;
}

QString JsonReport(const std::vector<FileResult>& files, const QStringList& skipped) {
    QJsonArray fileArray;
    for (const FileResult& file : files) {
        // The byte count is converted to double, JSON's number type.
        QJsonObject object{{"file", file.file}, {"bytes", double(file.bytes)}, {"completed", file.completed}};
        // An error key appears only when the file recorded one.
        if (!file.error.isEmpty()) object["error"] = file.error;
        if (file.header) {
            object["width"] = file.header->width;
            object["height"] = file.header->height;
            object["sampling"] = file.header->sampling;
            object["process"] = file.header->process;
        }
        QJsonArray pathArray;
        for (const PathResult& path : file.paths) {
            const bool timed = path.decoded && path.timing.runs > 0;
            const TimingFigures& t = path.timing;
            QJsonObject entry{
                {"path", path.number}, {"caption", path.caption}, {"status", status(path)}, {"runs", t.runs}};
            // Untimed figures are written as null rather than left out, so every path entry has
            // these keys; the fidelity keys appear only when a fidelity exists.
            entry["min_ms"] = timed ? QJsonValue(t.minMs) : QJsonValue();
            entry["median_ms"] = timed ? QJsonValue(t.medianMs) : QJsonValue();
            entry["spread_ms"] = timed ? QJsonValue(t.spreadMs) : QJsonValue();
            entry["mp_per_s"] = timed ? QJsonValue(t.megapixelsPerSecond) : QJsonValue();
            entry["ratio_to_path2"] = number(t.ratioToPath2);
            if (path.fidelity) {
                entry["size_ok"] = path.fidelity->sizeMatches;
                entry["width"] = path.fidelity->size.width();
                entry["height"] = path.fidelity->size.height();
                if (path.fidelity->sizeMatches) {
                    // An identical picture has no finite PSNR: null, with a maximum difference of 0.
                    entry["psnr_db"] = number(path.fidelity->psnr);
                    entry["max_diff"] = path.fidelity->maxDifference;
                }
            }
            pathArray.append(entry);
        }
        object["paths"] = pathArray;
        fileArray.append(object);
    }
    QJsonArray summaryArray;
    // The summary is computed here from the files passed in.
    for (const PathSummary& s : Summarise(files))
        summaryArray.append(
            QJsonObject{{"path", s.number},
                        {"caption", s.caption},
                        {"decoded", s.decoded},
                        {"failed", s.failed},
                        {"median_mp_per_s", s.decoded ? QJsonValue(s.medianMegapixelsPerSecond) : QJsonValue()},
                        {"geomean_ratio_to_path2", number(s.geometricMeanRatio)}});
    const QJsonObject root{
        {"files", fileArray}, {"summary", summaryArray}, {"skipped", QJsonArray::fromStringList(skipped)}};
    // Indented UTF-8 text.
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Indented));
}

} // namespace bench
