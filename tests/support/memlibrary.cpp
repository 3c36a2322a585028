#include "tests/support/memlibrary.h"

MemLibrary::MemLibrary(const char* masterName) : m_db(itdb_new()) {
    m_master = itdb_playlist_new(masterName ? masterName : "", FALSE);
    if (masterName == nullptr) {
        g_free(m_master->name);
        m_master->name = nullptr;
    }
    itdb_playlist_set_mpl(m_master);
    itdb_playlist_add(m_db, m_master, -1);
}

MemLibrary::~MemLibrary() {
    if (m_db) itdb_free(m_db);
}

Itdb_iTunesDB* MemLibrary::Release() {
    Itdb_iTunesDB* db = m_db;
    m_db = nullptr;
    return db;
}

Itdb_Track* MemLibrary::LooseTrack(const char* title, const char* artist) {
    Itdb_Track* t = itdb_track_new();
    t->title = g_strdup(title);
    t->artist = g_strdup(artist);
    itdb_track_add(m_db, t, -1);
    t->id = g_list_length(m_db->tracks);
    return t;
}

Itdb_Track* MemLibrary::Track(const char* title, const char* artist, const char* album, const char* filetype) {
    Itdb_Track* t = LooseTrack(title, artist);
    t->album = g_strdup(album);
    t->filetype = g_strdup(filetype);
    itdb_playlist_add_track(m_master, t, -1);
    return t;
}

Itdb_Playlist* MemLibrary::Playlist(const char* name, bool podcast) {
    Itdb_Playlist* pl = itdb_playlist_new(name ? name : "", FALSE);
    if (name == nullptr) {
        g_free(pl->name);
        pl->name = nullptr;
    }
    if (podcast) itdb_playlist_set_podcasts(pl);
    itdb_playlist_add(m_db, pl, -1);
    return pl;
}

void MemLibrary::Add(Itdb_Playlist* playlist, Itdb_Track* track) {
    itdb_playlist_add_track(playlist, track, -1);
}
