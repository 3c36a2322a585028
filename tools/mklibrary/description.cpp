// The --from text: one line per track and per playlist. See README.md.
#include "library.h"

#include "tools/common/text.h"

#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace mklib {

int64_t MediaFileBytes(const Track& t) {
    switch (t.file) {
    case FileMode::Same: return t.size;
    case FileMode::None: return -1;
    case FileMode::Exact: return t.fileBytes;
    case FileMode::Relative: return static_cast<int64_t>(t.size) + t.fileBytes;
    }
    return -1;
}

namespace {

struct Field {
    std::string key;
    std::optional<std::string> value;  // nullopt for a bare word such as `podcast`
};

// Splits one line into key=value fields. Values are bare words or "quoted";
// %HH stands for the byte HH in both.
bool SplitFields(const std::string& line, std::vector<Field>* fields, std::string* error) {
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (true) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) return true;
        size_t start = i;
        while (i < n && !blank(line[i]) && line[i] != '=') ++i;
        Field f;
        f.key = line.substr(start, i - start);
        if (i < n && line[i] == '=') {
            ++i;
            std::string raw;
            if (i < n && line[i] == '"') {
                size_t close = line.find('"', i + 1);
                if (close == std::string::npos) {
                    *error = "unterminated quote after " + f.key + "=";
                    return false;
                }
                raw = line.substr(i + 1, close - i - 1);
                i = close + 1;
                if (i < n && !blank(line[i])) {
                    *error = "text after the closing quote of " + f.key;
                    return false;
                }
            } else {
                size_t vs = i;
                while (i < n && !blank(line[i])) ++i;
                raw = line.substr(vs, i - vs);
            }
            std::string value;
            if (!tooltext::PercentDecode(raw, &value)) {
                *error = "bad %HH escape (or one cut short) in " + f.key;
                return false;
            }
            f.value = value;
        }
        if (f.key.empty()) {
            *error = "a value without a key";
            return false;
        }
        fields->push_back(std::move(f));
    }
}

bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out) { return tooltext::ParseDecimal(s, max, out); }

bool ParseSigned(const std::string& s, int64_t min, int64_t max, int64_t* out) {
    return tooltext::ParseSignedDecimal(s, min, max, out);
}

// "all", "" or a comma list of 1-based numbers and ranges a-b.
bool ParseMembers(const std::string& s, size_t trackCount, std::vector<size_t>* out, std::string* error) {
    out->clear();
    if (s == "all") {
        for (size_t i = 0; i < trackCount; ++i) out->push_back(i);
        return true;
    }
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        size_t dash = item.find('-', 1);
        uint64_t a = 0, b = 0;
        bool ok;
        if (dash == std::string::npos) {
            ok = ParseUnsigned(item, trackCount, &a);
            b = a;
        } else {
            ok = ParseUnsigned(item.substr(0, dash), trackCount, &a) &&
                 ParseUnsigned(item.substr(dash + 1), trackCount, &b);
        }
        if (!ok || a == 0 || b == 0) {
            *error = "members: \"" + item + "\" is not a track number from 1 to " + std::to_string(trackCount);
            return false;
        }
        if (a <= b)
            for (uint64_t k = a; k <= b; ++k) out->push_back(k - 1);
        else
            for (uint64_t k = a; k >= b; --k) out->push_back(k - 1);
    }
    return true;
}

Text* TextField(Track& t, const std::string& key) {
    static const std::map<std::string, Text Track::*> fields = {
        {"title", &Track::title},       {"artist", &Track::artist},     {"album", &Track::album},
        {"genre", &Track::genre},       {"filetype", &Track::filetype}, {"comment", &Track::comment},
        {"composer", &Track::composer}, {"grouping", &Track::grouping}, {"albumartist", &Track::albumartist},
    };
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &(t.*(it->second));
}

// Sets one key of a track; false when the key is unknown or its value invalid.
bool SetTrackKey(Track* t, const std::string& key, const std::string& v, bool* known) {
    constexpr uint64_t kU32 = 0xffffffffULL;
    uint64_t u = 0;
    int64_t s = 0;
    *known = true;
    if (Text* text = TextField(*t, key)) {
        *text = v;
    } else if (key == "size") {
        if (!ParseUnsigned(v, kU32, &u)) return false;
        t->size = static_cast<uint32_t>(u);
    } else if (key == "bitrate") {
        if (!ParseSigned(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &s))
            return false;
        t->bitrate = static_cast<int32_t>(s);
    } else if (key == "id") {
        if (!ParseUnsigned(v, kU32, &u)) return false;
        t->id = static_cast<uint32_t>(u);
    } else if (key == "app_rating") {
        if (!ParseUnsigned(v, 255, &u)) return false;
        t->app_rating = static_cast<uint8_t>(u);
    } else if (key == "compilation") {
        if (!ParseUnsigned(v, 1, &u)) return false;
        t->compilation = static_cast<uint8_t>(u);
    } else if (key == "year" || key == "track_nr" || key == "tracks" || key == "cd_nr" || key == "cds" ||
               key == "tracklen") {
        if (!ParseSigned(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &s))
            return false;
        int32_t Track::*field = key == "year"       ? &Track::year
                                : key == "track_nr" ? &Track::track_nr
                                : key == "tracks"   ? &Track::tracks
                                : key == "cd_nr"    ? &Track::cd_nr
                                : key == "cds"      ? &Track::cds
                                                    : &Track::tracklen;
        t->*field = static_cast<int32_t>(s);
    } else if (key == "pid") {
        if (!ParseSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &s) || s == 0)
            return false;
        t->pid = s;
    } else if (key == "mediatype") {
        if (!ParseUnsigned(v, kU32, &u)) return false;
        t->mediatype = static_cast<uint32_t>(u);
    } else if (key == "path") {
        t->autoPath = false;
        if (v == "none")
            t->ipod_path.reset();
        else
            t->ipod_path = v;
    } else if (key == "ext") {
        t->ext = v;
    } else if (key == "file") {
        if (v == "same") {
            t->file = FileMode::Same;
        } else if (v == "none") {
            t->file = FileMode::None;
        } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
            if (!ParseUnsigned(v.substr(1), kU32, &u)) return false;
            t->file = FileMode::Relative;
            t->fileBytes = v[0] == '+' ? static_cast<int64_t>(u) : -static_cast<int64_t>(u);
        } else {
            if (!ParseUnsigned(v, kU32, &u)) return false;
            t->file = FileMode::Exact;
            t->fileBytes = static_cast<int64_t>(u);
        }
    } else {
        *known = false;
        return false;
    }
    return true;
}

bool ParseTrack(const std::vector<Field>& fields, Track* t, std::string* error) {
    t->size = 4096;
    for (const Field& f : fields) {
        if (!f.value) {
            *error = "track: unknown flag " + f.key;
            return false;
        }
        bool known = false;
        if (!SetTrackKey(t, f.key, *f.value, &known)) {
            *error = known ? "track: " + f.key + "=" + *f.value + " is not a valid value" : "track: unknown key " + f.key;
            return false;
        }
    }
    if (t->file == FileMode::Relative && MediaFileBytes(*t) < 0) {
        *error = "track: file=" + std::to_string(t->fileBytes) + " makes the file shorter than 0 bytes";
        return false;
    }
    return true;
}

// Members are resolved once every track is known, so the lines may come in any order.
struct PendingPlaylist {
    Playlist playlist;
    std::optional<std::string> members;
    size_t line = 0;
};

bool ParsePlaylist(const std::vector<Field>& fields, bool master, PendingPlaylist* p, std::string* error) {
    const char* what = master ? "master" : "playlist";
    for (const Field& f : fields) {
        if (!f.value) {
            if (!master && (f.key == "podcast" || f.key == "hidden" || f.key == "purchased")) {
                bool Playlist::*flag = f.key == "podcast"  ? &Playlist::podcast
                                       : f.key == "hidden" ? &Playlist::hidden
                                                           : &Playlist::purchased;
                p->playlist.*flag = true;
                continue;
            }
            *error = std::string(what) + ": unknown flag " + f.key;
            return false;
        }
        if (f.key == "name") {
            p->playlist.name = *f.value;
        } else if (f.key == "members") {
            p->members = *f.value;
        } else {
            *error = std::string(what) + ": unknown key " + f.key;
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseDescription(const std::string& text, Library* lib, std::string* error) {
    *lib = Library();
    PendingPlaylist master;
    master.playlist.name = std::string("iPhone");
    master.members = std::string("all");
    bool masterSeen = false;
    std::vector<PendingPlaylist> playlists;
    std::stringstream in(text);
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t end = line.find_first_of(" \t\r", first);
        std::string kind = line.substr(first, end == std::string::npos ? std::string::npos : end - first);
        std::string err;
        std::vector<Field> fields;
        bool ok = SplitFields(end == std::string::npos ? std::string() : line.substr(end), &fields, &err);
        std::set<std::string> keys;
        for (const Field& f : fields)
            if (ok && !keys.insert(f.key).second) {
                err = kind + ": " + f.key + " given twice";
                ok = false;
            }
        if (ok) {
            if (kind == "track") {
                Track t;
                ok = ParseTrack(fields, &t, &err);
                if (ok) lib->tracks.push_back(std::move(t));
            } else if (kind == "master") {
                if (masterSeen) {
                    err = "a second master line";
                    ok = false;
                } else {
                    masterSeen = true;
                    master = PendingPlaylist();
                    master.members = std::string("all");
                    master.line = lineNo;
                    ok = ParsePlaylist(fields, true, &master, &err);
                }
            } else if (kind == "playlist") {
                PendingPlaylist p;
                p.line = lineNo;
                ok = ParsePlaylist(fields, false, &p, &err);
                if (ok) playlists.push_back(std::move(p));
            } else {
                err = "unknown line kind \"" + kind + "\" (track, master or playlist)";
                ok = false;
            }
        }
        if (!ok) {
            *error = "line " + std::to_string(lineNo) + ": " + err;
            return false;
        }
    }
    auto resolve = [&](PendingPlaylist& p, Playlist* out) {
        std::string err;
        if (p.members && !ParseMembers(*p.members, lib->tracks.size(), &p.playlist.members, &err)) {
            *error = "line " + std::to_string(p.line) + ": " + err;
            return false;
        }
        *out = std::move(p.playlist);
        return true;
    };
    if (!resolve(master, &lib->master)) return false;
    for (PendingPlaylist& p : playlists) {
        lib->playlists.emplace_back();
        if (!resolve(p, &lib->playlists.back())) return false;
    }
    return true;
}

}  // namespace mklib
