#include "library/filter.h"

#include "library/text.h"

#include <gpod/itdb.h>

#include <cstdint>
#include <cstring>

const wchar_t* const g_paneAllText[PANE_COUNT] = {L"Main playlist", L"All artists", L"All albums", L"All media types"};

namespace {

// Moves the gauge through 100 * i / n, telling the sink only about changes.
class GaugeSteps {
public:
    GaugeSteps(BrowserSink& sink, unsigned n) : m_sink(sink), m_n(n) {}
    void At(unsigned i) {
        int v = static_cast<int>(uint64_t(100) * i / m_n);
        if (v != m_last) m_sink.Gauge(m_last = v);
    }
    ~GaugeSteps() { m_sink.Gauge(0); }

private:
    BrowserSink& m_sink;
    unsigned m_n;
    int m_last = -1;
};

enum Field { F_ARTIST, F_ALBUM, F_TYPE };

const char* FieldOf(const Itdb_Track* t, int f) {
    return f == F_ARTIST ? t->artist : (f == F_ALBUM ? t->album : t->filetype);
}

}  // namespace

int PaneEntries::UniqueAdd(const std::wstring& text) {
    auto placed = m_first.emplace(text, static_cast<int>(m_items.size()));
    if (placed.second) m_items.push_back(text);
    return placed.first->second;
}

int PaneEntries::Append(const std::wstring& text) {
    int index = static_cast<int>(m_items.size());
    m_items.push_back(text);
    m_first.emplace(text, index);  // keeps the first index of a duplicate
    return index;
}

int PaneEntries::Find(const std::wstring& text) const {
    auto it = m_first.find(text);
    return it == m_first.end() ? -1 : it->second;
}

// Clearing gives the room back: after a library of a million tracks the
// next one may be of forty.
void PaneEntries::Clear() {
    decltype(m_items)().swap(m_items);
    decltype(m_first)().swap(m_first);
}

int TextIds::Intern(const char* utf8, bool* added) {
    std::string_view raw(utf8);
    if (const int* known = m_raw.find(raw)) {
        *added = false;
        return *known;
    }
    auto w = m_ids.emplace(_locale_from_utf8(utf8), static_cast<int>(m_texts.size()));
    *added = w.second;
    if (w.second) m_texts.push_back(&w.first->first);
    m_raw.insert(raw, w.first->second);
    return w.first->second;
}

int TextIds::Find(const std::wstring& text) const {
    auto it = m_ids.find(text);
    return it == m_ids.end() ? -1 : it->second;
}

void TextIds::Clear() {
    m_raw.clear();
    decltype(m_ids)().swap(m_ids);
    decltype(m_texts)().swap(m_texts);
}

void LibraryIndex::Clear() {
    m_db = nullptr;
    for (TextIds& t : m_texts) t.Clear();
    decltype(m_entries)().swap(m_entries);
}

LibraryIndex::Keys LibraryIndex::KeysOf(Itdb_Track* track, bool added[3]) {
    const uintptr_t place = reinterpret_cast<uintptr_t>(track->userdata);
    if (place > 0 && place <= m_entries.size() && m_entries[place - 1].track == track) {
        added[0] = added[1] = added[2] = false;
        return m_entries[place - 1].keys;
    }
    Keys k;
    for (int f = 0; f < 3; ++f) {
        const char* s = FieldOf(track, f);
        added[f] = false;
        k.id[f] = s ? m_texts[f].Intern(s, &added[f]) : -1;
    }
    m_entries.push_back(Entry{track, k});
    track->userdata = reinterpret_cast<gpointer>(static_cast<uintptr_t>(m_entries.size()));
    return k;
}

void LibraryIndex::Prepare(Itdb_iTunesDB* db, Itdb_Track* const* tracks, size_t n) {
    if (db != m_db) {
        Clear();
        m_db = db;
    }
    if (db == nullptr) return;
    bool added[3];
    for (size_t i = 0; i < n; ++i)
        if (tracks[i]) KeysOf(tracks[i], added);
}

void LibraryIndex::Rebuild(Itdb_iTunesDB* db, BrowserSink& sink, const std::function<void()>& idle) {
    if (db != m_db || db == nullptr) Clear();
    if (db == nullptr) return;
    m_db = db;
    sink.UniqueAdd(PANE_ARTIST, g_paneAllText[PANE_ARTIST]);
    sink.UniqueAdd(PANE_ALBUM, g_paneAllText[PANE_ALBUM]);
    sink.UniqueAdd(PANE_MEDIATYPE, g_paneAllText[PANE_MEDIATYPE]);
    sink.UniqueAdd(PANE_PLAYLIST, g_paneAllText[PANE_PLAYLIST]);
    m_entries.reserve(db->tracks ? g_list_length(db->tracks) : 0);
    // Which texts the panes have: a pane takes each text once, at the first
    // track of the master playlist that has it.
    std::vector<char> inPane[3];
    for (int f = 0; f < 3; ++f) inPane[f].assign(m_texts[f].size(), 0);

    static const Pane panes[3] = {PANE_ARTIST, PANE_ALBUM, PANE_MEDIATYPE};
    for (GList* p = db->playlists; p; p = p->next) {
        Itdb_Playlist* pl = static_cast<Itdb_Playlist*>(p->data);
        if (pl == nullptr || pl->name == nullptr) continue;
        std::wstring name = _locale_from_utf8(pl->name);
        if (itdb_playlist_is_mpl(pl)) {
            sink.MasterName(name);
            unsigned n = g_list_length(pl->members);
            GaugeSteps gauge(sink, n ? n : 1);
            unsigned i = 0;
            for (GList* m = pl->members; m; m = m->next, ++i) {
                if (idle && i % 4096 == 4095) idle();
                gauge.At(i);
                Itdb_Track* t = static_cast<Itdb_Track*>(m->data);
                if (t == nullptr) continue;
                bool added[3];
                const Keys k = KeysOf(t, added);
                for (int f = 0; f < 3; ++f) {
                    if (k.id[f] < 0) continue;
                    const size_t id = static_cast<size_t>(k.id[f]);
                    if (id >= inPane[f].size()) inPane[f].resize(m_texts[f].size(), 0);
                    if (inPane[f][id]) continue;
                    inPane[f][id] = 1;
                    sink.UniqueAdd(panes[f], m_texts[f].Text(k.id[f]));
                }
                sink.AddRow(t);
            }
        } else if (!itdb_playlist_is_podcasts(pl)) {
            sink.AppendPlaylist(name);
        }
    }
}

void LibraryIndex::Filter(Itdb_iTunesDB* db, const PaneSelection selection[PANE_COUNT], const UI_SETTING& ui,
                          BrowserSink& sink) {
    if (db == nullptr) return;
    if (db != m_db) {
        Clear();
        m_db = db;
    }
    const PaneSelection& pSel = selection[PANE_PLAYLIST];
    static const Pane panes[3] = {PANE_ARTIST, PANE_ALBUM, PANE_MEDIATYPE};
    const int32_t shown[3] = {ui.filter_artist, ui.filter_album, ui.filter_mediatype};
    bool all[3];
    int target[3];
    bool anyTest = false;
    for (int f = 0; f < 3; ++f) {
        const PaneSelection& s = selection[panes[f]];
        all[f] = s.index == 0;
        // -2 matches no track: no string in the library converts to the text.
        int id = m_texts[f].Find(s.text);
        target[f] = id >= 0 ? id : -2;
        anyTest |= !all[f];
    }

    for (GList* p = db->playlists; p; p = p->next) {
        Itdb_Playlist* pl = static_cast<Itdb_Playlist*>(p->data);
        if (pl == nullptr || pl->name == nullptr) continue;
        bool supplies;
        if (itdb_playlist_is_mpl(pl))
            supplies = pSel.index == 0;
        else
            supplies = !itdb_playlist_is_podcasts(pl) && pSel.text == _locale_from_utf8(pl->name);
        if (!supplies) continue;

        unsigned n = g_list_length(pl->members);
        GaugeSteps gauge(sink, n ? n : 1);
        unsigned i = 0;
        for (GList* m = pl->members; m; m = m->next, ++i) {
            gauge.At(i);
            Itdb_Track* t = static_cast<Itdb_Track*>(m->data);
            if (t == nullptr) continue;
            if (anyTest) {
                bool added[3];
                const Keys k = KeysOf(t, added);
                // A track outside the master playlist may bring the first
                // string that converts to a selected text.
                for (int f = 0; f < 3; ++f)
                    if (added[f] && target[f] == -2 && m_texts[f].Text(k.id[f]) == selection[panes[f]].text)
                        target[f] = k.id[f];
                bool pass = true;
                for (int f = 0; f < 3 && pass; ++f) {
                    if (all[f]) continue;
                    pass = k.id[f] >= 0 && (shown[f] == 0 || k.id[f] == target[f]);
                }
                if (!pass) continue;
            }
            sink.AddRow(t);
        }
    }
}
