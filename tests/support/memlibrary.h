// Small databases built in memory with libgpod, for tests that need exact
// null and empty strings that a written database may not keep.
#pragma once

#include <gpod/itdb.h>

class MemLibrary {
public:
    // An empty database with a master playlist named `masterName` (null for
    // a master playlist without a name).
    explicit MemLibrary(const char* masterName = "iPod");
    ~MemLibrary();
    MemLibrary(const MemLibrary&) = delete;
    MemLibrary& operator=(const MemLibrary&) = delete;

    Itdb_iTunesDB* db() const { return m_db; }
    Itdb_Playlist* master() const { return m_master; }
    // Hands the database over (e.g. to a window that frees it).
    Itdb_iTunesDB* Release();

    // A track in the database and the master playlist; null fields stay null.
    Itdb_Track* Track(const char* title, const char* artist = nullptr, const char* album = nullptr,
                      const char* filetype = nullptr);
    // A track in the database only (in no playlist yet).
    Itdb_Track* LooseTrack(const char* title, const char* artist = nullptr);
    // A playlist appended after the existing ones.
    Itdb_Playlist* Playlist(const char* name, bool podcast = false);
    void Add(Itdb_Playlist* playlist, Itdb_Track* track);

private:
    Itdb_iTunesDB* m_db;
    Itdb_Playlist* m_master;
};
