// The selection as the status line tells it: "412 of 40,000 tracks
// selected, 2.3 GB".
#pragma once

#include "library/tracks.h"

#include <cstdint>
#include <string>
#include <vector>

// A count with its thousands grouped by commas: "40,000".
std::string GroupedCount(uint64_t n);
// A size in decimal units with one decimal: "999 bytes", "1.5 kB", "2.3 GB".
std::string DecimalSize(uint64_t bytes);
// "N of M tracks selected, SIZE"; without the size when none is selected.
std::string SelectionSummary(uint64_t selected, uint64_t shown, uint64_t bytes);
// The same for rows and their marks (one per row, 1 where selected): the
// size is the sum of the selected tracks' sizes.
std::string SelectionSummary(const std::vector<TrackRow>& rows, const std::vector<char>& marks);
