// The box-filter reduction that draws a picture smaller than its cheapest decode.
#pragma once

#include <QImage>

#include <cstdint>
#include <vector>

namespace kestrel {

// Splits ANum cells into ADen groups whose sizes differ by at most one, the larger ones
// spread evenly (10 into 4: 2, 3, 2, 3). AStart and ASize get ADen entries.
void CreateDivision(int32_t ANum, int32_t ADen, std::vector<int32_t>& AStart, std::vector<int32_t>& ASize);

// Reduces ASource into ADest (both keep their sizes): each destination byte is the truncated
// mean of its group of source bytes. Does nothing when either is null or empty, their
// formats differ, the cells are not 1, 3 or 4 bytes, or ADest is wider or taller.
void DownscaleBitmapWin(const QImage& ASource, QImage& ADest);

} // namespace kestrel
