#include "library/handover.h"

#include <algorithm>
#include <cstring>

namespace {

const char kMagic[4] = {'T', 'S', 'L', 'R'};
const char kEnd[4] = {'E', 'N', 'D', '.'};
constexpr uint32_t kVersion = 1;

// Little-endian fields into one buffer; a frame of 40,000 tracks is some
// 9 MB, so its size is reserved up front rather than grown.
class Writer {
public:
    void Reserve(size_t n) { m_out.reserve(n); }
    void Bytes(const void* data, size_t n) { m_out.append(static_cast<const char*>(data), n); }
    void U8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void U32(uint32_t v) {
        const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
        m_out.append(b, 4);
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void Str(const std::string& s) {
        U64(s.size());
        Bytes(s.data(), s.size());
    }
    std::string Take() { return std::move(m_out); }

private:
    std::string m_out;
};

// Reads from a frame; every read checks that the bytes are there, and once
// one fails all later ones do.
class Reader {
public:
    explicit Reader(const std::string& in) : m_in(in) {}
    bool ok() const { return m_ok; }
    size_t left() const { return m_ok ? m_in.size() - m_pos : 0; }
    bool Bytes(void* out, size_t n) {
        if (!m_ok || n > left()) return m_ok = false;
        std::memcpy(out, m_in.data() + m_pos, n);
        m_pos += n;
        return true;
    }
    uint8_t U8() {
        uint8_t v = 0;
        Bytes(&v, 1);
        return v;
    }
    uint32_t U32() {
        uint8_t b[4] = {};
        Bytes(b, 4);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    uint64_t U64() {
        uint64_t lo = U32();
        return lo | uint64_t(U32()) << 32;
    }
    std::string Str() {
        uint64_t n = U64();
        if (n > left()) {
            m_ok = false;
            return std::string();
        }
        std::string s(m_in, m_pos, n);
        m_pos += n;
        return s;
    }
    // A count of items that each take at least `each` bytes: more than the
    // frame could hold means it is damaged, not that memory should be asked for.
    uint32_t Count(size_t each) {
        uint32_t n = U32();
        if (m_ok && each > 0 && n > left() / each) m_ok = false;
        return m_ok ? n : 0;
    }

private:
    const std::string& m_in;
    size_t m_pos = 0;
    bool m_ok = true;
};

// A track on the wire: each text reference and each number in 4 bytes
// (a rating fits), in the order of the field lists, then the key. Both
// ends are of one build.
#define COUNT(f) +1
constexpr size_t kTrackBytes = 4 * (0 TRACK_TEXT_FIELDS(COUNT) TRACK_NUMBER_FIELDS(COUNT)) + 8;
#undef COUNT

void PutTrack(Writer& w, const TrackRecord& t) {
#define PUT(f) w.U32(static_cast<uint32_t>(t.f));
    TRACK_TEXT_FIELDS(PUT)
    TRACK_NUMBER_FIELDS(PUT)
#undef PUT
    w.U64(t.dbid);
}

TrackRecord GetTrack(Reader& r) {
    TrackRecord t;
#define GET(f) t.f = static_cast<decltype(t.f)>(r.U32());
    TRACK_TEXT_FIELDS(GET)
    TRACK_NUMBER_FIELDS(GET)
#undef GET
    t.dbid = r.U64();
    return t;
}

bool TextOk(const LibraryRecords& records, TextRef ref) {
    return ref == kNoText || ref < records.text.size();
}

}  // namespace

namespace {

// The pieces that may come before the final frame: the same little-endian
// fields, behind a magic, version and length of their own.
const char kPieceMagic[4] = {'T', 'S', 'L', 'P'};
constexpr uint32_t kPieceVersion = 1;
constexpr size_t kPieceHeader = 4 + 4 + 8;
// No piece of ours comes near this; a length beyond it is damage.
constexpr uint64_t kPieceLimit = uint64_t{1} << 30;
enum PieceKind : uint8_t { kTracksPiece = 1, kIdsPiece = 2 };

std::string Piece(Writer& body) {
    std::string b = body.Take();
    Writer w;
    w.Reserve(kPieceHeader + b.size());
    w.Bytes(kPieceMagic, 4);
    w.U32(kPieceVersion);
    w.U64(b.size());
    w.Bytes(b.data(), b.size());
    return w.Take();
}

// Checks and adds `tracks` tracks read from `r` to `lib`; a reason when one
// does not hold together.
const char* GetTracks(Reader& r, uint32_t tracks, LibraryRecords& lib) {
    // Room for at least twice as many: an answer comes in hundreds of
    // pieces, and room for just one more piece would move every track
    // received so far with each of them.
    const size_t needed = lib.tracks.size() + tracks;
    if (needed > lib.tracks.capacity()) lib.tracks.reserve(std::max(needed, 2 * lib.tracks.capacity()));
    for (uint32_t i = 0; i < tracks && r.ok(); ++i) {
        TrackRecord t = GetTrack(r);
        bool textsOk = true;
#define CHECK(f) textsOk = textsOk && TextOk(lib, t.f);
        TRACK_TEXT_FIELDS(CHECK)
#undef CHECK
        if (!textsOk) return "a track of the reader's answer names a text it does not have";
        lib.tracks.push_back(t);
    }
    return nullptr;
}

// Appends a piece of text; every text ends in a NUL, so one at the very end
// keeps any reference inside the buffer from running past it.
bool AddTexts(LibraryRecords& lib, const std::string& piece) {
    if (!piece.empty() && piece.back() != '\0') return false;
    lib.text += piece;
    return lib.text.size() < kNoText;
}

}  // namespace

std::string EncodeHandoverPiece(const LibraryRecords& records, size_t fromText, size_t fromTrack) {
    Writer w;
    const size_t tracks = records.tracks.size() - fromTrack;
    w.Reserve(16 + records.text.size() - fromText + tracks * kTrackBytes);
    w.U8(kTracksPiece);
    w.U64(records.text.size() - fromText);
    w.Bytes(records.text.data() + fromText, records.text.size() - fromText);
    w.U32(static_cast<uint32_t>(tracks));
    for (size_t i = fromTrack; i < records.tracks.size(); ++i) PutTrack(w, records.tracks[i]);
    return Piece(w);
}

std::string EncodeHandoverIds(const LibraryRecords& records) {
    Writer w;
    w.Reserve(8 + records.tracks.size() * 4);
    w.U8(kIdsPiece);
    w.U32(static_cast<uint32_t>(records.tracks.size()));
    for (const TrackRecord& t : records.tracks) w.U32(t.id);
    return Piece(w);
}

std::string EncodeHandover(const Handover& h, size_t fromText, size_t fromTrack) {
    Writer w;
    const LibraryRecords& r = h.records;
    size_t size = 64 + h.database.size() + h.why.size() + r.text.size() - fromText +
                  (r.tracks.size() - fromTrack) * kTrackBytes;
    for (const PlaylistRecord& p : r.playlists) size += 9 + 4 * p.members.size();
    w.Reserve(size);
    w.Bytes(kMagic, 4);
    w.U32(kVersion);
    w.U8(h.ok ? 1 : 0);
    w.Str(h.database);
    if (!h.ok) {
        w.Str(h.why);
    } else {
        w.U32(r.cloud_only);
        w.U64(r.text.size() - fromText);
        w.Bytes(r.text.data() + fromText, r.text.size() - fromText);
        w.U32(static_cast<uint32_t>(r.tracks.size() - fromTrack));
        for (size_t i = fromTrack; i < r.tracks.size(); ++i) PutTrack(w, r.tracks[i]);
        w.U32(static_cast<uint32_t>(r.playlists.size()));
        for (const PlaylistRecord& p : r.playlists) {
            w.U32(p.name);
            w.U8(static_cast<uint8_t>(p.kind));
            w.U32(static_cast<uint32_t>(p.members.size()));
            for (uint32_t m : p.members) w.U32(m);
        }
    }
    w.Bytes(kEnd, 4);
    return w.Take();
}

bool HandoverStream::Feed(const char* data, size_t n) {
    m_buffer.append(data, n);
    while (m_why.empty() && !m_final) {
        const size_t left = m_buffer.size() - m_pos;
        if (left < 4) break;
        if (std::memcmp(m_buffer.data() + m_pos, kMagic, 4) == 0) {
            m_final = true;  // read whole at the end of the stream
            break;
        }
        if (std::memcmp(m_buffer.data() + m_pos, kPieceMagic, 4) != 0) {
            m_why = "the reader's answer is not one";
            break;
        }
        if (left < kPieceHeader) break;
        const std::string header = m_buffer.substr(m_pos, kPieceHeader);
        Reader hr(header);
        char magic[4];
        hr.Bytes(magic, 4);
        const uint32_t version = hr.U32();
        const uint64_t length = hr.U64();
        if (version != kPieceVersion || length > kPieceLimit) {
            m_why = "the reader's answer is not one";
            break;
        }
        if (left - kPieceHeader < length) break;
        const std::string body = m_buffer.substr(m_pos + kPieceHeader, length);
        m_pos += kPieceHeader + length;
        if (const char* bad = TakePiece(body)) m_why = bad;
    }
    // What is taken is dropped, so that the buffer holds one piece at most.
    if (m_pos > 0 && !m_final) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    if (!m_why.empty()) m_records = LibraryRecords();
    return m_why.empty();
}

const char* HandoverStream::TakePiece(const std::string& body) {
    Reader r(body);
    const uint8_t kind = r.U8();
    if (kind == kTracksPiece) {
        if (!AddTexts(m_records, r.Str())) return "the reader's texts are cut short";
        const uint32_t tracks = r.Count(kTrackBytes);
        if (const char* bad = GetTracks(r, tracks, m_records)) return bad;
    } else if (kind == kIdsPiece) {
        const uint32_t n = r.Count(4);
        m_ids.assign(n, 0);
        for (uint32_t& id : m_ids) id = r.U32();
        m_hasIds = true;
    } else {
        return "the reader's answer is not one";
    }
    if (!r.ok() || r.left() != 0) return "the reader's answer is cut short";
    return nullptr;
}

bool HandoverStream::Finish(Handover* h, std::string* why) {
    *h = Handover();
    auto refuse = [&](const std::string& reason) {
        *why = reason;
        *h = Handover();
        m_records = LibraryRecords();
        return false;
    };
    if (!m_why.empty()) return refuse(m_why);
    // The final frame is read in place; the buffer goes with the stream's
    // end, since it is as large as the answer.
    std::string bytes;
    bytes.swap(m_buffer);
    bytes.erase(0, m_pos);
    m_pos = 0;
    const bool pieces = !m_records.tracks.empty() || !m_records.text.empty() || m_hasIds;
    Reader r(bytes);
    char magic[4] = {};
    r.Bytes(magic, 4);
    if (!r.ok() || std::memcmp(magic, kMagic, 4) != 0 || r.U32() != kVersion) {
        if (bytes.empty() && !pieces) return refuse("the reader gave no answer");
        return refuse(bytes.empty() || r.ok() ? "the reader's answer is not one" : "the reader's answer is cut short");
    }
    h->ok = r.U8() == 1;
    h->database = r.Str();
    if (!h->ok) {
        h->why = r.Str();
        m_records = LibraryRecords();
    } else {
        LibraryRecords& lib = m_records;
        lib.cloud_only = r.U32();
        if (!AddTexts(lib, r.Str())) return refuse("the reader's texts are cut short");
        const uint32_t tracks = r.Count(kTrackBytes);
        if (const char* bad = GetTracks(r, tracks, lib)) return refuse(bad);
        uint32_t playlists = r.Count(9);
        for (uint32_t i = 0; i < playlists && r.ok(); ++i) {
            PlaylistRecord p;
            p.name = r.U32();
            uint8_t kind = r.U8();
            uint32_t members = r.Count(4);
            if (!TextOk(lib, p.name) || kind > static_cast<uint8_t>(PlaylistKind::Normal))
                return refuse("a playlist of the reader's answer does not hold together");
            p.kind = static_cast<PlaylistKind>(kind);
            p.members.reserve(members);
            for (uint32_t m = 0; m < members && r.ok(); ++m) {
                uint32_t index = r.U32();
                if (index >= lib.tracks.size())
                    return refuse("a playlist of the reader's answer names a track it does not have");
                p.members.push_back(index);
            }
            lib.playlists.push_back(std::move(p));
        }
        // Numbers given once every track was known, for the tracks sent before.
        if (m_hasIds) {
            if (m_ids.size() != lib.tracks.size()) return refuse("the reader's answer numbers other tracks than it has");
            for (size_t i = 0; i < m_ids.size(); ++i) lib.tracks[i].id = m_ids[i];
        }
    }
    char end[4] = {};
    r.Bytes(end, 4);
    if (!r.ok() || std::memcmp(end, kEnd, 4) != 0 || r.left() != 0) return refuse("the reader's answer is cut short");
    h->records = std::move(m_records);
    m_records = LibraryRecords();
    return true;
}

bool DecodeHandover(const std::string& bytes, Handover* handover, std::string* why) {
    HandoverStream stream;
    stream.Feed(bytes.data(), bytes.size());
    return stream.Finish(handover, why);
}
