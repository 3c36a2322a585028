#include "library/handover.h"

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

constexpr size_t kTrackBytes = 9 * 4 + 4 * 4 + 1 + 6 * 4 + 4 + 8;

void PutTrack(Writer& w, const TrackRecord& t) {
    for (TextRef ref :
         {t.title, t.artist, t.album, t.genre, t.filetype, t.comment, t.composer, t.grouping, t.ipod_path})
        w.U32(ref);
    w.U32(t.id);
    w.U32(t.size);
    w.U32(static_cast<uint32_t>(t.bitrate));
    w.U32(t.mediatype);
    w.U8(t.app_rating);
    for (int32_t v : {t.year, t.track_nr, t.tracks, t.cd_nr, t.cds, t.tracklen}) w.U32(static_cast<uint32_t>(v));
    w.U32(0);  // room for a field to come
    w.U64(t.dbid);
}

TrackRecord GetTrack(Reader& r) {
    TrackRecord t;
    for (TextRef* ref :
         {&t.title, &t.artist, &t.album, &t.genre, &t.filetype, &t.comment, &t.composer, &t.grouping, &t.ipod_path})
        *ref = r.U32();
    t.id = r.U32();
    t.size = r.U32();
    t.bitrate = static_cast<int32_t>(r.U32());
    t.mediatype = r.U32();
    t.app_rating = r.U8();
    for (int32_t* v : {&t.year, &t.track_nr, &t.tracks, &t.cd_nr, &t.cds, &t.tracklen})
        *v = static_cast<int32_t>(r.U32());
    r.U32();
    t.dbid = r.U64();
    return t;
}

bool TextOk(const LibraryRecords& records, TextRef ref) {
    return ref == kNoText || ref < records.text.size();
}

}  // namespace

std::string EncodeHandover(const Handover& h) {
    Writer w;
    size_t size = 64 + h.database.size() + h.why.size() + h.records.text.size() + h.records.tracks.size() * kTrackBytes;
    for (const PlaylistRecord& p : h.records.playlists) size += 9 + 4 * p.members.size();
    w.Reserve(size);
    w.Bytes(kMagic, 4);
    w.U32(kVersion);
    w.U8(h.ok ? 1 : 0);
    w.Str(h.database);
    if (!h.ok) {
        w.Str(h.why);
    } else {
        const LibraryRecords& r = h.records;
        w.U32(r.cloud_only);
        w.Str(r.text);
        w.U32(static_cast<uint32_t>(r.tracks.size()));
        for (const TrackRecord& t : r.tracks) PutTrack(w, t);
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

bool DecodeHandover(const std::string& bytes, Handover* h, std::string* why) {
    *h = Handover();
    // Nothing of an answer that is refused is kept.
    auto refuse = [&](const char* reason) {
        *why = reason;
        *h = Handover();
        return false;
    };
    Reader r(bytes);
    char magic[4] = {};
    r.Bytes(magic, 4);
    if (!r.ok() || std::memcmp(magic, kMagic, 4) != 0 || r.U32() != kVersion) {
        *why = bytes.empty() ? "the reader gave no answer" : "the reader's answer is not one";
        return false;
    }
    h->ok = r.U8() == 1;
    h->database = r.Str();
    if (!h->ok) {
        h->why = r.Str();
    } else {
        LibraryRecords& lib = h->records;
        lib.cloud_only = r.U32();
        lib.text = r.Str();
        // Every text ends in a NUL, so one at the very end keeps any
        // reference inside the buffer from running past it.
        if (!lib.text.empty() && lib.text.back() != '\0') return refuse("the reader's texts are cut short");
        uint32_t tracks = r.Count(kTrackBytes);
        lib.tracks.reserve(tracks);
        for (uint32_t i = 0; i < tracks && r.ok(); ++i) {
            TrackRecord t = GetTrack(r);
            for (TextRef ref :
                 {t.title, t.artist, t.album, t.genre, t.filetype, t.comment, t.composer, t.grouping, t.ipod_path})
                if (!TextOk(lib, ref)) return refuse("a track of the reader's answer names a text it does not have");
            lib.tracks.push_back(t);
        }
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
    }
    char end[4] = {};
    r.Bytes(end, 4);
    if (!r.ok() || std::memcmp(end, kEnd, 4) != 0 || r.left() != 0) return refuse("the reader's answer is cut short");
    return true;
}
