// Writes a device folder: media files first, then the iTunesDB through
// libgpod, then the optional extra files.
#include "content.h"
#include "library.h"
#include "library/records.h"

#include <gpod/itdb.h>
#include <zlib.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace mklib {

namespace {

const char* const kDbPath = "iTunes_Control/iTunes/iTunesDB";

std::string TrackName(size_t i) { return "track " + std::to_string(i + 1); }

bool ValidUtf8(const Text& t) { return !t || g_utf8_validate(t->data(), static_cast<gssize>(t->size()), nullptr); }

bool HasNul(const Text& t) { return t && t->find('\0') != std::string::npos; }

// What the format cannot hold is refused: libgpod would write a database
// that it cannot read back, or read back something else; a MediaLibrary
// keeps each file as a folder and a name.
bool CheckWritable(const Library& lib, Format format, std::string* error) {
    std::vector<const Playlist*> all{&lib.master};
    for (const Playlist& p : lib.playlists) all.push_back(&p);
    if (format == Format::MediaLibrary) {
        // SQLite stores any bytes and absent names; only the paths must fit
        // the device's layout: a folder and a file name.
        std::set<int64_t> pids;
        for (size_t i = 0; i < lib.tracks.size(); ++i) {
            const Track& t = lib.tracks[i];
            if (t.pid && !pids.insert(*t.pid).second) {
                *error = TrackName(i) + ": pid " + std::to_string(*t.pid) + " is taken by an earlier track";
                return false;
            }
            if (t.autoPath || !t.ipod_path || t.ipod_path->empty()) continue;
            const std::string& p = *t.ipod_path;
            size_t last = p.rfind(':');
            if (p[0] != ':' || last == 0 || last + 1 == p.size()) {
                *error = TrackName(i) + ": a MediaLibrary keeps a file as folder and name; give path as "
                         ":Folder:Name (\"" + p + "\" is not)";
                return false;
            }
        }
        return true;
    }
    for (const Playlist* p : all)
        if (p->hidden || p->purchased) {
            *error = "hidden and purchased lists exist only in a MediaLibrary (--format medialibrary)";
            return false;
        }
    for (size_t i = 0; i < lib.tracks.size(); ++i) {
        const Track& t = lib.tracks[i];
        const std::pair<const char*, const Text*> texts[] = {
            {"title", &t.title},       {"artist", &t.artist},     {"album", &t.album},
            {"genre", &t.genre},       {"filetype", &t.filetype}, {"comment", &t.comment},
            {"composer", &t.composer}, {"grouping", &t.grouping}, {"path", &t.ipod_path},
        };
        for (const auto& [key, text] : texts) {
            if (HasNul(*text)) {
                *error = TrackName(i) + ": " + key + " holds a NUL byte; database strings end at the first NUL";
                return false;
            }
            if (!ValidUtf8(*text)) {
                *error = TrackName(i) + ": " + key +
                         " is not valid UTF-8; libgpod cannot write such a string (its database would not parse)";
                return false;
            }
        }
    }
    for (size_t k = 0; k < all.size(); ++k) {
        const Playlist& p = *all[k];
        std::string which = k == 0 ? std::string("the master playlist") : "playlist " + std::to_string(k);
        if (!p.name) {
            *error = which +
                     " has no name; libgpod cannot write a playlist without name (it reads one back as "
                     "\"Master-PL\" or \"Playlist\")";
            return false;
        }
        if (!ValidUtf8(p.name) || HasNul(p.name)) {
            *error = which + ": the name is not valid UTF-8 or holds a NUL byte; libgpod cannot write it";
            return false;
        }
    }
    return true;
}

// Folder of the media file, relative to the device root: the ipod_path with
// ":" turned into "/", as a reader of the database does. Empty when the path
// cannot name a file inside the device folder.
std::string MediaRelPath(const std::string& ipodPath) {
    std::string rel = ipodPath;
    for (char& c : rel)
        if (c == ':') c = '/';
    size_t start = rel.find_first_not_of('/');
    if (start == std::string::npos) return std::string();
    rel = rel.substr(start);
    if (rel.back() == '/') return std::string();
    std::stringstream ss(rel);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (part == "..") return std::string();
    return rel;
}

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// iTunes_Control:Music:Fnn:XXXX.ext with four letters unique over the
// library. A MediaLibrary keeps store purchases and podcast episodes apart,
// under Purchases and Podcasts, named by a number.
void AssignPaths(Library& lib, uint64_t seed, Format format) {
    constexpr uint64_t kNames = 26ULL * 26 * 26 * 26;  // multiplier 104729 is prime to it
    std::set<std::string> used;
    for (const Track& t : lib.tracks)
        if (!t.autoPath && t.ipod_path) used.insert(LowerAscii(*t.ipod_path));
    uint64_t next = 0;
    Rng rng(seed ^ 0x70617468ULL);
    for (Track& t : lib.tracks) {
        if (!t.autoPath) continue;
        if (format == Format::MediaLibrary && t.origin != Origin::Synced) {
            while (true) {
                std::string path;
                if (t.origin == Origin::Purchase)
                    path = ":Purchases:" + std::to_string(static_cast<int64_t>(rng.Next()));
                else
                    path = ":Podcasts:" + std::to_string(rng.Next() >> 1);
                if (!t.ext.empty()) path += "." + t.ext;
                if (used.insert(LowerAscii(path)).second) {
                    t.ipod_path = path;
                    break;
                }
            }
            continue;
        }
        while (true) {
            uint64_t k = (next * 104729 + seed) % kNames;
            char name[5];
            for (int d = 3; d >= 0; --d) {
                name[d] = static_cast<char>('A' + k % 26);
                k /= 26;
            }
            name[4] = '\0';
            std::string path = ":iTunes_Control:Music:F" + std::string(next % 50 < 10 ? "0" : "") +
                               std::to_string(next % 50) + ":" + name + (t.ext.empty() ? "" : "." + t.ext);
            ++next;
            if (used.insert(LowerAscii(path)).second) {
                t.ipod_path = path;
                break;
            }
        }
    }
}

class FolderMaker {
public:
    explicit FolderMaker(std::string root) : m_root(std::move(root)) {}
    // Creates the folders on the way to `rel` (a file path below the root).
    bool ForFile(const std::string& rel, std::string* error) {
        size_t slash = rel.rfind('/');
        if (slash == std::string::npos) return true;
        std::string folder = m_root + "/" + rel.substr(0, slash);
        if (m_made.count(folder)) return true;
        if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
            *error = "cannot create " + folder + ": " + std::strerror(errno);
            return false;
        }
        m_made.insert(folder);
        return true;
    }

private:
    std::string m_root;
    std::set<std::string> m_made;
};

// Messages libgpod logs while writing mean it wrote something other than asked.
void CollectLog(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        static_cast<std::string*>(data)->append(message ? message : "").append("\n");
}

gchar* Dup(const Text& t) { return t ? g_strdup(t->c_str()) : nullptr; }

Itdb_Track* MakeTrack(const Track& d, size_t index, uint64_t seed) {
    Itdb_Track* t = itdb_track_new();
#define TEXT(f) t->f = Dup(d.f);
#define NUMBER(f) t->f = d.f;
    TRACK_TEXT_FIELDS(TEXT)
    TRACK_NUMBER_FIELDS(NUMBER)
#undef TEXT
#undef NUMBER
    t->samplerate = 44100;
    t->transferred = TRUE;
    t->time_added = static_cast<time_t>(1199145600 + index * 60);  // from 2008-01-01
    t->time_modified = t->time_added;
    // Unique database ids set here spare libgpod a search over all tracks per add.
    t->dbid = ((seed & 0xffff) << 40) | (index + 1);
    t->dbid2 = t->dbid;
    return t;
}

// Adds members front to back by prepending, which costs no list walk.
void AddMembers(Itdb_Playlist* pl, const std::vector<size_t>& members, const std::vector<Itdb_Track*>& tracks) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) itdb_playlist_add_track(pl, tracks[*it], 0);
}

bool WriteDatabase(const std::string& dir, const Library& lib, uint64_t seed, std::string* error) {
    Itdb_iTunesDB* db = itdb_new();
    std::vector<Itdb_Track*> tracks;
    tracks.reserve(lib.tracks.size());
    for (size_t i = 0; i < lib.tracks.size(); ++i) tracks.push_back(MakeTrack(lib.tracks[i], i, seed));
    // libgpod writes the master playlist's tracks first, in its order: from
    // its last member back, it searches the track list for each one and moves
    // it to the front. A list in the reverse of that order halves the search
    // (n^2/2 steps instead of n^2); the tracks outside the master playlist
    // keep their order, so the database written is the same.
    std::vector<char> inMaster(tracks.size(), 0);
    std::vector<size_t> order;
    order.reserve(tracks.size());
    for (auto it = lib.master.members.rbegin(); it != lib.master.members.rend(); ++it)
        if (!inMaster[*it]) {
            inMaster[*it] = 1;
            order.push_back(*it);
        }
    for (size_t i = 0; i < tracks.size(); ++i)
        if (!inMaster[i]) order.push_back(i);
    for (auto it = order.rbegin(); it != order.rend(); ++it) itdb_track_add(db, tracks[*it], 0);

    Itdb_Playlist* mpl = itdb_playlist_new(lib.master.name->c_str(), FALSE);
    itdb_playlist_set_mpl(mpl);
    itdb_playlist_add(db, mpl, -1);
    AddMembers(mpl, lib.master.members, tracks);
    for (const Playlist& p : lib.playlists) {
        Itdb_Playlist* pl = itdb_playlist_new(p.name->c_str(), FALSE);
        if (p.podcast) itdb_playlist_set_podcasts(pl);
        itdb_playlist_add(db, pl, -1);
        AddMembers(pl, p.members, tracks);
    }

    std::string folder = dir + "/iTunes_Control/iTunes";
    std::string file = dir + "/" + kDbPath;
    bool ok = g_mkdir_with_parents(folder.c_str(), 0755) == 0;
    if (!ok) *error = "cannot create " + folder + ": " + std::strerror(errno);
    if (ok) {
        std::string logged;
        GLogFunc old = g_log_set_default_handler(CollectLog, &logged);
        GError* err = nullptr;
        ok = itdb_write_file(db, file.c_str(), &err);
        g_log_set_default_handler(old, nullptr);
        if (!ok) {
            *error = "libgpod could not write " + file + ": " + (err && err->message ? err->message : "no reason given");
        } else if (!logged.empty()) {
            ok = false;
            *error = "libgpod complained while writing " + file + ":\n" + logged;
        }
        if (err) g_error_free(err);
    }
    itdb_free(db);
    return ok;
}

bool WriteBytes(const std::string& path, const std::string& bytes, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) *error = "cannot write " + path;
    return static_cast<bool>(out);
}

void Le32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// An artwork database with no images: the file header and its three empty
// sections (image list, album list, file list), laid out as the device keeps them.
std::string EmptyArtworkDb() {
    auto chunk = [](const char* tag, uint32_t headerLen) {
        std::string c(headerLen, '\0');
        std::memcpy(&c[0], tag, 4);
        Le32(c, 4, headerLen);
        return c;
    };
    std::string body;
    const char* lists[] = {"mhli", "mhla", "mhlf"};
    for (uint32_t index = 1; index <= 3; ++index) {
        std::string section = chunk("mhsd", 0x60);
        std::string list = chunk(lists[index - 1], 0x5c);  // item count 0 at offset 8
        Le32(section, 8, static_cast<uint32_t>(section.size() + list.size()));
        section[12] = static_cast<char>(index);
        body += section + list;
    }
    std::string head = chunk("mhfd", 0x84);
    Le32(head, 8, static_cast<uint32_t>(head.size() + body.size()));
    Le32(head, 16, 2);      // format version
    Le32(head, 20, 3);      // sections
    Le32(head, 28, 0x64);   // next image id
    return head + body;
}

// iPhone OS 3 and 4 keep the records compressed in iTunesCDB: the mhbd
// header as it is, with 1 in its byte 0xA8 and the file's total length at
// offset 8, then everything after the header as one zlib stream. The
// iTunesDB beside it stays, empty.
bool CompressDatabase(const std::string& dir, std::string* error) {
    const std::string db = dir + "/" + kDbPath;
    gchar* bytes = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(db.c_str(), &bytes, &len, nullptr)) {
        *error = "cannot read back " + db;
        return false;
    }
    std::string plain(bytes, len);
    g_free(bytes);
    uint32_t header = len >= 8 ? static_cast<uint32_t>(static_cast<unsigned char>(plain[4])) |
                                     static_cast<uint32_t>(static_cast<unsigned char>(plain[5])) << 8 |
                                     static_cast<uint32_t>(static_cast<unsigned char>(plain[6])) << 16 |
                                     static_cast<uint32_t>(static_cast<unsigned char>(plain[7])) << 24
                                : 0;
    if (plain.compare(0, 4, "mhbd") != 0 || header < 0xA9 || header > len) {
        *error = db + ": libgpod wrote no mhbd header of at least 0xA9 bytes";
        return false;
    }
    uLongf packedLen = compressBound(static_cast<uLong>(len - header));
    std::string out(header + packedLen, '\0');
    std::memcpy(&out[0], plain.data(), header);
    if (compress2(reinterpret_cast<Bytef*>(&out[header]), &packedLen,
                  reinterpret_cast<const Bytef*>(plain.data() + header), static_cast<uLong>(len - header),
                  Z_BEST_SPEED) != Z_OK) {
        *error = "zlib could not compress " + db;
        return false;
    }
    out.resize(header + packedLen);
    out[0xA8] = 1;
    Le32(out, 8, static_cast<uint32_t>(out.size()));
    return WriteBytes(dir + "/iTunes_Control/iTunes/iTunesCDB", out, error) && WriteBytes(db, std::string(), error);
}

}  // namespace

bool WriteLibrary(const std::string& dir, Library& lib, const WriteOptions& options, std::string* error) {
    if (!CheckWritable(lib, options.format, error)) return false;
    std::string control = dir + "/iTunes_Control";
    if (g_file_test(control.c_str(), G_FILE_TEST_EXISTS)) {
        *error = control + " exists already; mklibrary writes into a folder without one";
        return false;
    }
    AssignPaths(lib, options.seed, options.format);

    // Every media path is checked before anything is written.
    std::vector<std::string> files(lib.tracks.size());
    for (size_t i = 0; i < lib.tracks.size() && options.media; ++i) {
        const Track& t = lib.tracks[i];
        if (MediaFileBytes(t) < 0 || !t.ipod_path || t.ipod_path->empty()) continue;  // no file wanted, or nowhere
        files[i] = MediaRelPath(*t.ipod_path);
        if (files[i].empty() || files[i] == kDbPath) {
            *error = TrackName(i) + ": its path \"" + *t.ipod_path +
                     "\" names no media file inside the device folder; give it file=none";
            return false;
        }
    }
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    FolderMaker folders(dir);
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].empty()) continue;
        if (!folders.ForFile(files[i], error)) return false;
        uint64_t bytes = static_cast<uint64_t>(MediaFileBytes(lib.tracks[i]));
        if (!WriteContent(dir + "/" + files[i], options.seed, files[i], bytes, error)) return false;
    }

    switch (options.format) {
    case Format::ITunesDB:
        if (!WriteDatabase(dir, lib, options.seed, error)) return false;
        break;
    case Format::ITunesCDB:
        if (!WriteDatabase(dir, lib, options.seed, error) || !CompressDatabase(dir, error) ||
            !WriteItlpFolder(dir, error))
            return false;
        break;
    case Format::MediaLibrary:
        if (!WriteMediaLibrary(dir, lib, options.schema, options.seed, error)) return false;
        break;
    }

    if (options.artworkDb) {
        std::string folder = dir + "/iTunes_Control/Artwork";
        if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) {
            *error = "cannot create " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (!WriteBytes(folder + "/ArtworkDB", EmptyArtworkDb(), error)) return false;
    }
    if (options.extraDbNames) {
        // Files whose paths merely contain the database's name, in the right
        // case and in another one; the database itself is copied as a backup.
        gchar* db = nullptr;
        gsize len = 0;
        std::string dbFile = dir + "/" + kDbPath;
        if (!g_file_get_contents(dbFile.c_str(), &db, &len, nullptr)) {
            *error = "cannot read back " + dbFile;
            return false;
        }
        std::string copy(db, len);
        g_free(db);
        std::string extraFolder = dir + "/iTunes_Control/iTunesDBx";
        if (!WriteBytes(dir + "/iTunes_Control/iTunes/iTunesDB.bak", copy, error)) return false;
        if (g_mkdir_with_parents(extraFolder.c_str(), 0755) != 0) {
            *error = "cannot create " + extraFolder;
            return false;
        }
        if (!WriteContent(extraFolder + "/blocks.bin", options.seed, "iTunes_Control/iTunesDBx/blocks.bin", 25000,
                          error))
            return false;
        if (!WriteContent(dir + "/iTunes_Control/iTunes/itunesdb", options.seed, "iTunes_Control/iTunes/itunesdb",
                          4096, error))
            return false;
    }
    return true;
}

}  // namespace mklib
