#include "tests/support/damage.h"

#include <cstdint>
#include <stdexcept>

namespace {

bool IsTag(const std::string& db, size_t at) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    return at + 12 <= db.size() && db[at] == 'm' && db[at + 1] == 'h' && lower(db[at + 2]) && lower(db[at + 3]);
}

// Record types of a string record whose text follows a 16-byte string
// header (position, length, two unknowns).
bool IsStringRecord(uint32_t type) {
    return (type >= 1 && type <= 14) || (type >= 18 && type <= 31) || (type >= 200 && type <= 204);
}

size_t FirstTag(const std::string& db, const char* tag) {
    for (size_t at = 0; at + 12 <= db.size(); ++at)
        if (db.compare(at, 4, tag) == 0) return at;
    throw std::runtime_error(std::string("no ") + tag + " record in the database");
}

}  // namespace

uint32_t GetLe32(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return v;
}

void PutLe32(std::string* bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes->at(offset + i) = static_cast<char>(value >> (8 * i));
}

std::vector<LengthField> ITunesDbLengthFields(const std::string& db) {
    std::vector<LengthField> fields;
    for (size_t at = 0; at + 12 <= db.size(); ++at) {
        if (!IsTag(db, at)) continue;
        fields.push_back({at + 4, LengthField::Header});
        fields.push_back({at + 8, LengthField::Total});
        if (db.compare(at, 4, "mhod") == 0 && at + 0x20 <= db.size() && GetLe32(db, at + 4) == 0x18 &&
            IsStringRecord(GetLe32(db, at + 12)))
            fields.push_back({at + 0x1c, LengthField::String});
    }
    return fields;
}

std::string AbortingITunesDb(const std::string& db) {
    std::string bad = db;
    const size_t mhod = FirstTag(db, "mhod");
    PutLe32(&bad, mhod + 12, 15);
    PutLe32(&bad, mhod + 8, 16);
    return bad;
}

std::string LoopingITunesDb(const std::string& db) {
    std::string bad = db;
    PutLe32(&bad, FirstTag(db, "mhbd") + 20, 0xffffffffu);
    PutLe32(&bad, FirstTag(db, "mhsd") + 8, 0);
    return bad;
}

std::string CutITunesCdb(const std::string& cdb, size_t size, bool retold) {
    std::string bad = cdb.substr(0, size);
    if (retold) PutLe32(&bad, 8, static_cast<uint32_t>(size));
    return bad;
}
