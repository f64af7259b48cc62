/*
 * Builds horizontal bar charts of per-path figures and writes a chart to an SVG or bitmap file.
 * MakeTimesChart (one file's median times) and MakeSpeedChart (median MP/s per path over the
 * files) both pass labels and values to barChart, which returns a new QChart with no parent for
 * the caller to own. SaveChart lends the chart to a temporary scene for rendering and takes it
 * back out before returning, so the chart outlives the call.
 */
#include "ResultsChart.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QHorizontalBarSeries>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>
#include <QValueAxis>

#include <algorithm>
#include <numeric>

namespace bench {

namespace {

QChart* barChart(const QString& title, const QString& unit, const QStringList& categories, const QList<qreal>& values) {
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->legend()->hide();
    // The first path on top, as in the log.
    const QStringList reversed(categories.rbegin(), categories.rend());
    const QList<qreal> reversedValues(values.rbegin(), values.rend());
    auto* set = new QBarSet(unit);
    set->append(reversedValues);
    set->setLabelColor(Qt::black);
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsFormat(QStringLiteral("@value"));
    series->setLabelsPrecision(4);
    chart->addSeries(series);
    auto* axisY = new QBarCategoryAxis;
    axisY->append(reversed);
    chart->addAxis(axisY, Qt::AlignLeft);
    series->attachAxis(axisY);
    auto* axisX = new QValueAxis;
    axisX->setTitleText(unit);
    axisX->setLabelFormat(QStringLiteral("%.3g"));
    // The axis runs 15% past the longest bar to leave room for its label, e.g. 20 ms gives 0 to
    // 23; an empty or all-zero chart gets 0 to 1.
    const qreal top = values.isEmpty() ? 1 : *std::max_element(values.begin(), values.end());
    axisX->setRange(0, top > 0 ? top * 1.15 : 1);
    chart->addAxis(axisX, Qt::AlignBottom);
    series->attachAxis(axisX);
    return chart;
}

} // namespace

QChart* MakeTimesChart(const FileResult& file) {
    QStringList categories;
    QList<qreal> values;
    for (const PathResult& path : file.paths) {
        categories << QStringLiteral("%1. %2").arg(path.number).arg(path.caption);
        // An undecoded or untimed path still gets a bar of 0, so every path keeps its row.
        values << (path.decoded && path.timing.runs > 0 ? path.timing.medianMs : 0.0);
    }
    // The title gives the largest run count among the paths, e.g. "median of 5 runs", and "run"
    // for 1.
    const int runs = std::accumulate(file.paths.begin(), file.paths.end(), 0,
                                     [](int most, const PathResult& p) { return std::max(most, p.timing.runs); });
    const QString title = QStringLiteral("%1 — median of %2 run%3")
                              .arg(QFileInfo(file.file).fileName())
                              .arg(runs)
                              .arg(runs == 1 ? "" : "s");
    return barChart(title, QStringLiteral("ms"), categories, values);
}

QChart* MakeSpeedChart(const std::vector<PathSummary>& summary) {
    QStringList categories;
    QList<qreal> values;
    for (const PathSummary& path : summary) {
        categories << QStringLiteral("%1. %2").arg(path.number).arg(path.caption);
        values << (path.decoded ? path.medianMegapixelsPerSecond : 0.0);
    }
    return barChart(QStringLiteral("Median over the files"), QStringLiteral("MP/s"), categories, values);
}

bool SaveChart(QChart* Chart, const QString& FileName, QSize Size, QString* Error) {
    QGraphicsScene scene;
    scene.addItem(Chart);
    // The chart is laid out at Size first; source and target rectangles are equal, so rendering
    // does not scale.
    Chart->setGeometry(QRectF(QPointF(0, 0), Size));
    const QRectF area(QPointF(0, 0), Size);
    QSaveFile out(FileName);
    // QSaveFile replaces FileName only on commit, which is skipped after any failure, leaving an
    // existing file as it was.
    bool ok = out.open(QIODevice::WriteOnly);
    if (ok && FileName.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setOutputDevice(&out);
        svg.setSize(Size);
        svg.setViewBox(area);
        svg.setTitle(Chart->title());
        QPainter painter(&svg);
        scene.render(&painter, area, area);
        ok = painter.end();
    } else if (ok) {
        // A bitmap gets a white background; its format comes from the file suffix, so an
        // unrecognised suffix makes the save fail.
        QImage picture(Size, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, area, area);
        painter.end();
        ok = picture.save(&out, QFileInfo(FileName).suffix().toLatin1().constData());
    }
    // Taken out before the scene is destroyed, since a scene deletes its items along with itself.
    scene.removeItem(Chart);
    ok = ok && out.commit();
    // Falls back to a generic message when the file reports no error text, as after a failed
    // render or encode.
    if (!ok && Error)
        *Error = out.errorString().isEmpty() ? QStringLiteral("cannot write the picture") : out.errorString();
    return ok;
}

} // namespace bench
