// Damaged copies of a libgpod-written iTunesDB, for the tests of the guarded
// reader: where its length fields are, and two recipes that take libgpod
// 0.8.3 down, one by an abort and one by a loop that does not end in time;
// and an iTunesCDB cut short, which makes libgpod loop too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A 32-bit little-endian length field of an iTunesDB record.
struct LengthField {
    size_t offset;  // of the field in the file
    enum Kind { Header, Total, String } kind;
};

// The length fields of every record ("mhXX") of `db`: each record's header
// length and total length (for a list record, its count), and the string
// length of each string record (mhod). Found by the records' tags.
std::vector<LengthField> ITunesDbLengthFields(const std::string& db);

// `db` with its first string record (mhod) made a podcast URL (type 15)
// whose total length (16) is shorter than its header (24): libgpod asks GLib
// for 2^64 - 7 bytes for the string, and GLib ends the process with
// SIGTRAP ("failed to allocate 18446744073709551609 bytes").
std::string AbortingITunesDb(const std::string& db);

// `db` claiming 0xffffffff sections (mhbd offset 20) with a total length of
// 0 for the first (mhsd): libgpod's search for each section it wants
// steps through 4 billion sections that are all the first one, which takes
// minutes for every kind of section the file lacks.
std::string LoopingITunesDb(const std::string& db);

// `cdb`, an iTunesCDB (the mhbd header, then one zlib stream), cut to `size`
// bytes. With `retold` its total length (mhbd offset 8) gives the new size,
// as a copy of a cut file written out again by a tool would; otherwise it
// still gives the old one.
std::string CutITunesCdb(const std::string& cdb, size_t size, bool retold);

// The 32-bit little-endian value at `offset`, and its replacement.
uint32_t GetLe32(const std::string& bytes, size_t offset);
void PutLe32(std::string* bytes, size_t offset, uint32_t value);
