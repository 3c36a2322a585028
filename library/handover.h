// How the reader process hands a library over to the program: the records
// and which database they came from, or why there are none, as one frame of
// bytes. The program checks every count, text reference and member index
// before it uses them: the reader has just read a file that may be damaged.
#pragma once

#include "library/records.h"

#include <string>

struct Handover {
    bool ok = false;
    std::string database;  // "MediaLibrary.sqlitedb", "iTunesCDB" or "iTunesDB"
    std::string why;       // why there are no records, when !ok
    LibraryRecords records;
};

// The frame of a handover.
std::string EncodeHandover(const Handover& handover);
// Reads a whole frame; false with the reason in *why, and *handover empty,
// when it is cut short or does not hold together.
bool DecodeHandover(const std::string& bytes, Handover* handover, std::string* why);
