#include "library/records.h"

#include <algorithm>

#include "library/flat_table.h"

#include <gpod/itdb.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

Itdb_Track* NewTrack(const LibraryRecords& records, const TrackRecord& r, size_t index) {
    Itdb_Track* t = itdb_track_new();
    if (!t) return nullptr;
#define TEXT(f) t->f = g_strdup(records.Text(r.f));
#define NUMBER(f) t->f = r.f;
    TRACK_TEXT_FIELDS(TEXT)
    TRACK_NUMBER_FIELDS(NUMBER)
#undef TEXT
#undef NUMBER
    // A key set here spares libgpod its search for a free random one over
    // every track added so far, which would make the build quadratic.
    t->dbid = r.dbid ? r.dbid : (uint64_t{1} << 63) | index;
    // The database's own key, 0 when it had none: dbid may be made up.
    t->dbid2 = r.dbid;
    t->transferred = TRUE;
    return t;
}

}  // namespace

TextRef LibraryRecords::AddText(const char* data, size_t size) {
    if (!data) return kNoText;
    if (const void* nul = std::memchr(data, '\0', size))
        size = static_cast<size_t>(static_cast<const char*>(nul) - data);
    if (text.size() + size + 1 >= kNoText) return kNoText;
    TextRef ref = static_cast<TextRef>(text.size());
    text.append(data, size);
    text.push_back('\0');
    return ref;
}

ItdbBuilder::~ItdbBuilder() {
    if (m_itdb) itdb_free(m_itdb);  // with the tracks added so far
}

bool ItdbBuilder::AddTracks(const LibraryRecords& records, const std::function<void()>& idle) {
    if (m_failed) return false;
    if (!m_itdb && !(m_itdb = itdb_new())) {
        m_failed = true;
        return false;
    }
    // Room that doubles: pieces keep coming, and room for exactly one more
    // each time would copy every track made so far with each piece.
    if (records.tracks.size() > m_tracks.capacity())
        m_tracks.reserve(std::max(records.tracks.size(), 2 * m_tracks.capacity()));
    for (size_t i = m_tracks.size(); i < records.tracks.size(); ++i) {
        if (idle && i % 4096 == 4095) idle();
        Itdb_Track* t = NewTrack(records, records.tracks[i], i);
        if (!t) {
            m_failed = true;
            return false;
        }
        m_tracks.push_back(t);
        // libgpod keeps plain linked lists: adding at the front costs
        // nothing, adding at the end walks the whole list. So the list is
        // built backwards and turned round at the end.
        itdb_track_add(m_itdb, t, 0);
    }
    return true;
}

Itdb_iTunesDB* ItdbBuilder::Finish(const LibraryRecords& records, const std::function<void()>& idle) {
    if (m_tracks.size() > records.tracks.size() || !AddTracks(records, idle)) return nullptr;
    // Numbers can come after the tracks they belong to.
    for (size_t i = 0; i < m_tracks.size(); ++i) m_tracks[i]->id = records.tracks[i].id;
    Itdb_iTunesDB* itdb = m_itdb;
    m_itdb = nullptr;  // the caller's from here
    itdb->tracks = g_list_reverse(itdb->tracks);
    std::vector<Itdb_Track*> tracks;
    tracks.swap(m_tracks);
    for (const PlaylistRecord& p : records.playlists) {
        Itdb_Playlist* pl = itdb_playlist_new(records.Text(p.name), FALSE);
        if (!pl) {
            itdb_free(itdb);
            return nullptr;
        }
        if (p.kind == PlaylistKind::Master) itdb_playlist_set_mpl(pl);
        if (p.kind == PlaylistKind::Podcasts) itdb_playlist_set_podcasts(pl);
        itdb_playlist_add(itdb, pl, -1);
        if (idle) idle();
        for (auto it = p.members.rbegin(); it != p.members.rend(); ++it)
            if (*it < tracks.size()) itdb_playlist_add_track(pl, tracks[*it], 0);
    }
    return itdb;
}

Itdb_iTunesDB* BuildItdb(const LibraryRecords& records, const std::function<void()>& idle) {
    ItdbBuilder builder;
    return builder.Finish(records, idle);
}

LibraryRecords RecordsFromItdb(Itdb_iTunesDB* itdb, const std::function<void(const LibraryRecords&)>& piece) {
    LibraryRecords records;
    if (!itdb) return records;
    FlatTable<const Itdb_Track*, uint32_t, PointerHash> index;
    const size_t count = g_list_length(itdb->tracks);
    index.reserve(count);
    records.tracks.reserve(count);
    records.text.reserve(count * 128);  // nine texts a track, most of them short
    for (GList* l = itdb->tracks; l; l = l->next) {
        const Itdb_Track* t = static_cast<const Itdb_Track*>(l->data);
        if (!t || !index.insert(t, static_cast<uint32_t>(records.tracks.size())).second) continue;
        auto text = [&](const gchar* s) { return s ? records.AddText(s, std::strlen(s)) : kNoText; };
        TrackRecord r;
#define TEXT(f) r.f = text(t->f);
#define NUMBER(f) r.f = t->f;
        TRACK_TEXT_FIELDS(TEXT)
        TRACK_NUMBER_FIELDS(NUMBER)
#undef TEXT
#undef NUMBER
        r.dbid = t->dbid;
        records.tracks.push_back(r);
        if (piece && records.tracks.size() % kPieceTracks == 0) piece(records);
    }
    for (GList* l = itdb->playlists; l; l = l->next) {
        Itdb_Playlist* pl = static_cast<Itdb_Playlist*>(l->data);
        if (!pl) continue;
        PlaylistRecord p;
        p.name = pl->name ? records.AddText(pl->name, std::strlen(pl->name)) : kNoText;
        p.kind = itdb_playlist_is_mpl(pl)        ? PlaylistKind::Master
                 : itdb_playlist_is_podcasts(pl) ? PlaylistKind::Podcasts
                                                 : PlaylistKind::Normal;
        for (GList* m = pl->members; m; m = m->next) {
            if (const uint32_t* at = index.find(static_cast<const Itdb_Track*>(m->data))) p.members.push_back(*at);
        }
        records.playlists.push_back(std::move(p));
    }
    return records;
}
