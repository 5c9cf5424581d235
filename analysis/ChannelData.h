#pragma once

#include <QVector>

// The recorded channels of one test: six rows of equal length, one value per sample, 1 ms apart.
using ChannelData = QVector<QVector<float>>;

// Row of each channel in ChannelData.
enum ChannelRow : int {
    RowFX = 0,
    RowFY = 1,
    RowFZ = 2,
    RowMX = 3,
    RowMY = 4,
    RowMZ = 5,
};
