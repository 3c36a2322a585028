/*
 * Builds the panes' contents, the list's rows and their sort order from a libgpod database,
 * comparing numbers instead of texts. KeysOf is the hub: the first time it meets a track it
 * numbers the three texts through TextIds, stores them in m_entries and leaves the entry's place
 * in the track's userdata, where Prepare, Rebuild, Narrow and SortOrder find it again. Rebuild
 * pushes its results through a sink, while Narrow fills a struct. The tables point into the
 * database named by m_db, so Clear must run before that is freed; Prepare, Rebuild and Narrow
 * clear them when given another.
 */
#include "library/filter.h"

#include "library/text.h"

#include <gpod/itdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

const wchar_t* const g_paneAllText[PANE_COUNT] = {L"Main playlist", L"All artists", L"All albums", L"All media types"};

namespace {

// Moves the gauge through 100 * i / n, telling the sink only about changes.
class GaugeSteps {
public:
    // `n` must not be 0, because At divides by it.
    GaugeSteps(BrowserSink& sink, unsigned n) : m_sink(sink), m_n(n) {}
    void At(unsigned i) {
        // The 64-bit product keeps 100 * i from overflowing at large counts. With i below n the
        // result stays at 99 or less, and m_last starting at -1 makes the first call report 0.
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

// The values 0 to 2 of `f` also index m_texts, Keys::id and the `panes` arrays, so their orders
// must agree. The result may be null.
const char* FieldOf(const Itdb_Track* t, int f) {
    return f == F_ARTIST ? t->artist : (f == F_ALBUM ? t->album : t->filetype);
}

}  // namespace

int PaneEntries::UniqueAdd(const std::wstring& text) {
    // emplace leaves an existing entry alone, so the size offered as index counts only for a new
    // text; otherwise the older index is returned.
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
    // A string whose bytes were seen before is answered here, without a conversion.
    if (const int* known = m_raw.find(raw)) {
        *added = false;
        return *known;
    }
    auto w = m_ids.emplace(_locale_from_utf8(utf8), static_cast<int>(m_texts.size()));
    *added = w.second;
    // Points at the map's own key. Nodes of an unordered_map stay put when it rehashes, so the
    // pointer holds until Clear, which drops both containers.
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

// Leaves the tracks' userdata as it is; KeysOf detects the stale places.
void LibraryIndex::Clear() {
    m_db = nullptr;
    for (TextIds& t : m_texts) t.Clear();
    decltype(m_entries)().swap(m_entries);
    m_search.Clear();
    decltype(m_rank)().swap(m_rank);
    m_rankKey = -1;
}

LibraryIndex::Keys LibraryIndex::KeysOf(Itdb_Track* track, bool added[3]) {
    const uintptr_t place = reinterpret_cast<uintptr_t>(track->userdata);
    // Place 0 means never indexed. A place left from before a Clear may be past the end or belong
    // to another track by now, so the stored pointer has to match too. On a match the fields are
    // not read again: a changed artist is noticed only after Clear.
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
    // The size after the push is the entry's index plus one, which keeps 0 free for "none".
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
    // For the same database the entries made by Prepare stay and KeysOf merely looks them up.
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
    // Separate flags are needed because Prepare may have numbered a text already: what KeysOf
    // reports as not new can still be missing from the pane.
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
                // First runs at i = 4095, then every 4096 tracks, so short playlists never call
                // it.
                if (idle && i % 4096 == 4095) idle();
                gauge.At(i);
                Itdb_Track* t = static_cast<Itdb_Track*>(m->data);
                if (t == nullptr) continue;
                bool added[3];
                const Keys k = KeysOf(t, added);
                for (int f = 0; f < 3; ++f) {
                    if (k.id[f] < 0) continue;
                    const size_t id = static_cast<size_t>(k.id[f]);
                    // KeysOf may just have numbered a new text; the flags grow to match, with the
                    // new ones unset.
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

// Collects the chosen playlists' tracks, then sends them through Artist, Album and Media type in
// turn. Each pane shrinks the same two arrays, so a later pane sees only what the earlier ones let
// through.
void LibraryIndex::Narrow(Itdb_iTunesDB* db, const PaneSelection selection[PANE_COUNT], int chosen,
                          const UI_SETTING& ui, Narrowed& out) {
    for (int pane = 0; pane < PANE_COUNT; ++pane) {
        out.refilled[pane] = false;
        out.entries[pane].clear();
        out.selected[pane] = selection[pane].index;
    }
    out.rows.clear();
    if (db == nullptr) return;
    if (db != m_db) {
        Clear();
        m_db = db;
    }
    // The tracks of the playlists the Playlist choice names, with their
    // numbers; each pane then keeps those that pass it.
    std::vector<Itdb_Track*>& tracks = out.rows;
    std::vector<Keys> keys;
    const PaneSelection& pSel = selection[PANE_PLAYLIST];
    for (GList* p = db->playlists; p; p = p->next) {
        Itdb_Playlist* pl = static_cast<Itdb_Playlist*>(p->data);
        if (pl == nullptr || pl->name == nullptr) continue;
        bool supplies;
        // The master playlist is chosen by index 0, the others by name. Playlists of the same name
        // therefore all supply tracks, and a track found in two of them gets two rows.
        if (itdb_playlist_is_mpl(pl))
            supplies = pSel.index == 0;
        else
            supplies = !itdb_playlist_is_podcasts(pl) && pSel.text == _locale_from_utf8(pl->name);
        if (!supplies) continue;
        for (GList* m = pl->members; m; m = m->next) {
            Itdb_Track* t = static_cast<Itdb_Track*>(m->data);
            if (t == nullptr) continue;
            bool added[3];
            tracks.push_back(t);
            // `keys` runs parallel to `tracks`; whatever drops an element from one must drop it
            // from the other.
            keys.push_back(KeysOf(t, added));
        }
    }

    static const Pane panes[3] = {PANE_ARTIST, PANE_ALBUM, PANE_MEDIATYPE};
    const int32_t shown[3] = {ui.filter_artist, ui.filter_album, ui.filter_mediatype};
    for (int f = 0; f < 3; ++f) {
        const Pane pane = panes[f];
        const PaneSelection& sel = selection[pane];
        // -2 matches no track: no string in the library converts to the text.
        int target = -2;
        if (sel.index != 0) {
            // Find rather than Intern, so that a selected text no track has does not enter the
            // tables.
            const int id = m_texts[f].Find(sel.text);
            if (id >= 0) target = id;
        }
        int index = sel.index;
        // Relies on the order of the Pane enum: with PANE_PLAYLIST chosen, all three panes are
        // refilled.
        if (pane > chosen) {
            out.refilled[pane] = true;
            std::vector<int>& entries = out.entries[pane];
            // A text equal to entry 0's is that entry.
            const int all = m_texts[f].Find(g_paneAllText[pane]);
            std::vector<char> seen(m_texts[f].size(), 0);
            if (index > 0) index = 0;  // unless the choice is still offered
            for (const Keys& k : keys) {
                const int id = k.id[f];
                if (id < 0 || id == all || seen[static_cast<size_t>(id)]) continue;
                seen[static_cast<size_t>(id)] = 1;
                entries.push_back(id);
                // The size after the push is the position in the pane, since entry 0 is not in
                // `entries`. If the chosen text has number 9 and the tracks offer 4, 2, 9, the
                // selection moves to 3.
                if (sel.index > 0 && id == target) index = static_cast<int>(entries.size());
            }
            out.selected[pane] = index;
        }
        // Tests the updated index, so a choice that fell back to entry 0 no longer restricts.
        // Tracks with a null field pass only here; the loop below drops them even when the pane is
        // hidden.
        if (index == 0) continue;
        size_t kept = 0;
        for (size_t i = 0; i < tracks.size(); ++i) {
            const int id = keys[i].id[f];
            if (id < 0 || (shown[f] != 0 && id != target)) continue;
            // Compacts in place: `kept` never exceeds i, so nothing unread is overwritten and
            // playlist order survives.
            tracks[kept] = tracks[i];
            keys[kept] = keys[i];
            ++kept;
        }
        tracks.resize(kept);
        keys.resize(kept);
    }
}

std::vector<uint32_t> LibraryIndex::SortOrder(const std::vector<TrackRow>& rows, int key) {
    const int dir = key >= 0 && key < COLUMN_COUNT ? g_ColSortFlags[key] : 0;
    std::vector<uint32_t> places(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // A row without a track has no entry and so no rank; the general sort handles the whole
        // list then.
        if (rows[i].track == nullptr) return ::SortOrder(rows, key);
        bool added[3];
        // Must come before the checks of m_rank: a track not seen yet adds an entry, and the
        // differing sizes then force new ranks.
        KeysOf(rows[i].track, added);
        places[i] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rows[i].track->userdata) - 1);
    }
    // Direction 0 is excluded because it equals its own negative and would flip the ranks on every
    // call.
    if (key == m_rankKey && dir == -m_rankDir && dir != 0 && m_rank.size() == m_entries.size()) {
        // The other direction: the same places, from the other end.
        const uint32_t last = m_rank.empty() ? 0 : *std::max_element(m_rank.begin(), m_rank.end());
        // Ranks 0, 1, 1, 2 become 2, 1, 1, 0; equal tracks still share one.
        for (uint32_t& r : m_rank) r = last - r;
        m_rankDir = dir;
    } else if (key != m_rankKey || dir != m_rankDir || m_rank.size() != m_entries.size()) {
        // Only the places matter, which tracks that compare equal share:
        // the sort of all tracks need not keep any order among them.
        std::vector<uint32_t> order(m_entries.size());
        std::iota(order.begin(), order.end(), 0u);
        auto compare = [&](uint32_t a, uint32_t b) {
            return CompareTrackInfo(reinterpret_cast<long>(m_entries[a].track),
                                    reinterpret_cast<long>(m_entries[b].track), key);
        };
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
        m_rank.assign(m_entries.size(), 0);
        uint32_t rank = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            // The rank rises only where neighbours differ, so ranks have no gaps and ties get the
            // same number.
            if (i > 0 && compare(order[i - 1], order[i]) != 0) ++rank;
            m_rank[order[i]] = rank;
        }
        m_rankKey = key;
        m_rankDir = dir;
    }
    // A counting sort by rank keeps the rows of one rank in their order.
    uint32_t ranks = 0;
    for (uint32_t p : places) ranks = std::max(ranks, m_rank[p] + 1);
    std::vector<uint32_t> start(ranks + 1, 0);
    // Rows of rank r are counted one slot higher, so that after the running sum start[r] is the
    // number of rows with a smaller rank, the first position for r. Ranks 2, 0, 2 give counts 0,
    // 1, 0, 2 and starts 0, 1, 1, 3.
    for (uint32_t p : places) ++start[m_rank[p] + 1];
    for (size_t r = 1; r <= ranks; ++r) start[r] += start[r - 1];
    std::vector<uint32_t> order(rows.size());
    // Each placement advances its rank's start, so ties follow in row order: the ranks 2, 0, 2
    // yield the order 1, 0, 2.
    for (size_t i = 0; i < rows.size(); ++i) order[start[m_rank[places[i]]]++] = static_cast<uint32_t>(i);
    return order;
}
