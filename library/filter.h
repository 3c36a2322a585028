// The library browser's rules without a window: what the four filter panes
// hold after a rebuild, and which tracks the file list shows for the panes'
// current selections. The window forwards each result through a sink.
#pragma once

#include "library/flat_table.h"
#include "library/search.h"
#include "library/tracks.h"
#include "settings/uisetting.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct _Itdb_iTunesDB;
typedef struct _Itdb_iTunesDB Itdb_iTunesDB;
struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

enum Pane { PANE_PLAYLIST, PANE_ARTIST, PANE_ALBUM, PANE_MEDIATYPE, PANE_COUNT };

// Entry 0 of each pane, the entry that stands for no restriction.
extern const wchar_t* const g_paneAllText[PANE_COUNT];

// The entries of one pane in order, with a hash from text to its first index,
// so that a unique add costs one lookup however long the pane is.
class PaneEntries {
public:
    // Index of the entry equal to `text` (case-sensitive), appended if none.
    int UniqueAdd(const std::wstring& text);
    // Appends whether or not an equal entry exists; returns its index.
    int Append(const std::wstring& text);
    // Index of the first entry equal to `text`, or -1.
    int Find(const std::wstring& text) const;
    void Clear();
    size_t size() const { return m_items.size(); }
    const std::wstring& operator[](size_t i) const { return m_items[i]; }
    const std::vector<std::wstring>& Items() const { return m_items; }

private:
    std::vector<std::wstring> m_items;
    std::unordered_map<std::wstring, int> m_first;
};

// What a rebuild or a filtered list produces, in order.
class BrowserSink {
public:
    virtual ~BrowserSink() = default;
    // The master playlist's name, converted (the status line shows it).
    virtual void MasterName(const std::wstring& name) = 0;
    // Adds a text to a pane unless it is there already.
    virtual void UniqueAdd(Pane pane, const std::wstring& text) = 0;
    // Adds a playlist name to the Playlist pane, duplicates kept.
    virtual void AppendPlaylist(const std::wstring& name) = 0;
    // Appends a row for a track.
    virtual void AddRow(Itdb_Track* track) = 0;
    // The gauge's new value, 0..99; reported only when it changes.
    virtual void Gauge(int value) = 0;
};

// The selected entry of a pane: its index (-1 for none) and its text (empty
// for none; a pane without selection counts as a restriction to "").
struct PaneSelection {
    int index;
    std::wstring text;
};

// What Narrow works out.
struct Narrowed {
    // Per pane: whether its entries were worked out anew, and if so its
    // entries after entry 0 as numbers of its texts (LibraryIndex::PaneText).
    bool refilled[PANE_COUNT] = {};
    std::vector<int> entries[PANE_COUNT];
    // The entry each pane has selected now (-1 for none).
    int selected[PANE_COUNT] = {};
    // The tracks the list shows, in playlist order.
    std::vector<Itdb_Track*> rows;
};

// Converted display texts of one track field, numbered; UTF-8 strings that
// convert to the same text get the same number. The UTF-8 side is a cache
// keyed by the database's own bytes, valid while that database lives.
class TextIds {
public:
    // Number of the converted `utf8` (not null); *added tells whether the
    // text was new.
    int Intern(const char* utf8, bool* added);
    // Number of a converted text, or -1 when no string converted to it.
    int Find(const std::wstring& text) const;
    const std::wstring& Text(int id) const { return *m_texts[static_cast<size_t>(id)]; }
    size_t size() const { return m_texts.size(); }
    void Clear();

private:
    FlatTable<std::string_view, int> m_raw;  // keyed by the database's own bytes
    std::unordered_map<std::wstring, int> m_ids;
    std::vector<const std::wstring*> m_texts;
};

// Lookup tables over one database: the display texts of artist, album and
// file type of each track seen, as numbers, so that a filter compares
// numbers instead of converting and comparing strings for every track.
class LibraryIndex {
public:
    // Forgets everything; call before the database goes away.
    void Clear();

    // Works out the texts of `n` tracks of `db` ahead of its Rebuild, which
    // then only looks them up: a query does this for each piece of tracks
    // while the rest of the database comes in. Forgets another database's.
    void Prepare(Itdb_iTunesDB* db, Itdb_Track* const* tracks, size_t n);
    // Whether the tables are those of `db` (or of nothing, for null).
    bool Describes(const Itdb_iTunesDB* db) const { return m_db == db; }

    // Fills the panes and the list from the master playlist, as a fresh
    // start (texts prepared for the same database are kept): entry-0 texts,
    // the distinct artist, album and file type texts of its tracks in order
    // of first appearance, a row for each of its tracks, untitled ones
    // included, and the names of the other playlists except podcasts.
    // Nothing happens for a null database. `idle` runs every few thousand tracks (a window
    // lets its events run there; nothing may touch the index meanwhile).
    void Rebuild(Itdb_iTunesDB* db, BrowserSink& sink, const std::function<void()>& idle = nullptr);

    // The panes and the rows after a choice in pane `chosen` (or after the
    // settings changed, with PANE_PLAYLIST). Each pane after the chosen one
    // (in the order Playlist, Artist, Album, Media type) offers anew the
    // texts of the tracks that the panes before it let through, in order of
    // first appearance, and keeps its choice where that is still offered;
    // elsewhere it falls back to entry 0. The rows are the tracks of every
    // playlist the Playlist choice names that pass the Artist, Album and
    // Media type tests. A hidden pane (its word 0 in `ui`) lets every
    // non-null value pass; no choice (-1) lets the empty text pass.
    void Narrow(Itdb_iTunesDB* db, const PaneSelection selection[PANE_COUNT], int chosen, const UI_SETTING& ui,
                Narrowed& out);
    // The text of an entry of Narrowed (Artist, Album or Media type pane).
    const std::wstring& PaneText(Pane pane, int id) const { return m_texts[pane - 1].Text(id); }
    // How many texts of that pane's field there are, all numbers below it.
    size_t PaneTextCount(Pane pane) const { return m_texts[pane - 1].size(); }

    // The folded texts the search looks in, of the same database.
    SearchIndex& Search() { return m_search; }

    // The order of rows sorted by a key in its current direction, as
    // SortOrder (library/tracks.h) gives it, from each track's place in that
    // sort: worked out for every track once per key and direction, after
    // which rows from the panes sort in linear time.
    std::vector<uint32_t> SortOrder(const std::vector<TrackRow>& rows, int key);

private:
    struct Keys {
        int id[3];  // artist, album, file type; -1 for a null field
    };
    Keys KeysOf(Itdb_Track* track, bool added[3]);

    Itdb_iTunesDB* m_db = nullptr;  // the database the tables describe
    TextIds m_texts[3];
    // The numbers of each track seen. A track finds its entry through its
    // userdata (the entry's place plus one; nothing else in the program uses
    // it): a hash of 40,000 tracks cost a cache miss or two per lookup, in
    // master order as good as random. A place that holds another track is
    // no entry: the index was cleared since, or the track is new.
    struct Entry {
        const Itdb_Track* track;
        Keys keys;
    };
    std::vector<Entry> m_entries;
    SearchIndex m_search;
    // Each entry's place in the sort by m_rankKey in direction m_rankDir;
    // tracks that compare equal share one.
    std::vector<uint32_t> m_rank;
    int m_rankKey = -1, m_rankDir = 0;
};
