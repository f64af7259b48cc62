// The bar chart of the paths' figures, shown in the window and written to a file headless.
#pragma once

#include "Reports.h"

#include <QSize>
#include <QString>

#include <vector>

QT_BEGIN_NAMESPACE
class QChart;
QT_END_NAMESPACE

namespace bench {

// One file: each decoded path's median time in ms (the Load command's one span without
// repeats). The caller owns the chart.
QChart* MakeTimesChart(const FileResult& file);
// Many files: each path's median megapixels per second.
QChart* MakeSpeedChart(const std::vector<PathSummary>& summary);

// Renders Chart into FileName: SVG for ".svg", a raster picture for every other suffix that
// the image writers know (".png"). Needs a QApplication (a display or the offscreen platform).
// Written beside the target and renamed, so a failure leaves no partial file.
bool SaveChart(QChart* Chart, const QString& FileName, QSize Size, QString* Error);

} // namespace bench
