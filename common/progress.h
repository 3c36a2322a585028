// How far a job has come, as the gauges of the window and the command line
// show it.
#pragma once

#include <cstdint>

// done / total * 100 in double precision, truncated, kept within 0..100;
// -1 when total is 0 (the gauge is left alone).
inline int GaugePercent(int64_t done, int64_t total) {
    if (total == 0) return -1;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (!(percent > 0)) return 0;
    if (percent > 100) return 100;
    return static_cast<int>(percent);
}
