#include "LoadJpegDec.h"

#include <QImage>
#include <QString>

// The decoder itself is not built yet: the path reports failure for every file.
bool LoadJpegDec(const QString&, QImage&) {
    return false;
}
