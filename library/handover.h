// How the reader process hands a library over to the program: the records
// and which database they came from, or why there are none, as one frame of
// bytes. The program checks every count, text reference and member index
// before it uses them: the reader has just read a file that may be damaged.
#pragma once

#include "library/records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Handover {
    bool ok = false;
    std::string database;  // "MediaLibrary.sqlitedb", "iTunesCDB" or "iTunesDB"
    std::string why;       // why there are no records, when !ok
    LibraryRecords records;
};

// The final frame of a handover. Texts and tracks before `fromText` and
// `fromTrack` went ahead in pieces.
std::string EncodeHandover(const Handover& handover, size_t fromText = 0, size_t fromTrack = 0);
// A piece that goes ahead of the final frame, so that the program can work
// on the tracks while the reader reads on: the texts and tracks from those
// positions on.
std::string EncodeHandoverPiece(const LibraryRecords& records, size_t fromText, size_t fromTrack);
// The tracks' numbers, once known, for tracks that went ahead before them.
std::string EncodeHandoverIds(const LibraryRecords& records);
// Reads a whole answer; false with the reason in *why, and *handover empty,
// when it is cut short or does not hold together.
bool DecodeHandover(const std::string& bytes, Handover* handover, std::string* why);

// Reads an answer as it comes: the pieces as each is whole, the final frame
// at the end. Every piece is checked as it comes in.
class HandoverStream {
public:
    // The next bytes; false once they cannot be an answer.
    bool Feed(const char* data, size_t n);
    // The texts and tracks of the pieces so far; their numbers may change.
    const LibraryRecords& records() const { return m_records; }
    // The stream has ended: the whole handover, or false with the reason
    // in *why and *handover empty.
    bool Finish(Handover* handover, std::string* why);

private:
    const char* TakePiece(const std::string& body);

    std::string m_buffer;
    size_t m_pos = 0;
    bool m_final = false;  // the final frame has begun
    std::string m_why;     // why the stream cannot be an answer
    LibraryRecords m_records;
    std::vector<uint32_t> m_ids;
    bool m_hasIds = false;
};
