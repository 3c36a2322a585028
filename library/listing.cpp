/*
 * Keeps a selection mark, a match flag and a search slot in vectors parallel to the rows, and
 * derives the shown rows from them. Reset and Search run Match before Show, since Show reads the
 * flags Match writes. Sorting moves the parallel vectors together, so flags and marks stay with
 * their rows without a new search.
 */
#include "library/listing.h"

#include <algorithm>

void ListRows::Clear() {
    // Swapping with an empty temporary also releases the storage. The search words and sort key
    // stay, so the next Reset applies them again.
    decltype(m_rows)().swap(m_rows);
    decltype(m_marks)().swap(m_marks);
    decltype(m_match)().swap(m_match);
    decltype(m_slots)().swap(m_slots);
    decltype(m_shown)().swap(m_shown);
    decltype(m_shownRows)().swap(m_shownRows);
}

void ListRows::Reset(const std::vector<Itdb_Track*>& tracks, bool selected, LibraryIndex& index) {
    m_rows.clear();
    m_rows.reserve(tracks.size());
    for (Itdb_Track* t : tracks) m_rows.push_back(TrackRow{t, false});
    m_marks.assign(m_rows.size(), selected);
    m_match.assign(m_rows.size(), 1);
    m_slots.clear();
    // The range check comes first because the key, -1 before any sort, indexes the flags.
    if (m_sortKey >= 0 && m_sortKey < COLUMN_COUNT && g_ColSortFlags[m_sortKey] != 0)
        Permute(index.SortOrder(m_rows, m_sortKey));
    Match(index);
    Show();
}

bool ListRows::Search(std::string_view text, LibraryIndex& index) {
    std::vector<std::string> words = SearchWords(text);
    if (words == m_words) return false;
    m_words.swap(words);
    Match(index);
    Show();
    return true;
}

void ListRows::Match(LibraryIndex& index) {
    m_match.assign(m_rows.size(), 1);
    if (m_words.empty()) return;
    SearchIndex& search = index.Search();
    // Slots are looked up once per Reset; later searches reuse them.
    if (m_slots.size() != m_rows.size()) {
        m_slots.resize(m_rows.size());
        for (size_t i = 0; i < m_rows.size(); ++i) m_slots[i] = search.Slot(m_rows[i].track);
    }
    search.Match(m_words, m_slots.data(), m_rows.size(), m_match.data());
}

void ListRows::Show() {
    m_shown.clear();
    m_shownRows.clear();
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (!m_match[i]) continue;
        m_rows[i].shaded = m_shown.size() % 2 == 1;
        m_shown.push_back(static_cast<uint32_t>(i));
        m_shownRows.push_back(m_rows[i]);
    }
}

void ListRows::Permute(const std::vector<uint32_t>& order) {
    auto permute = [&order](auto& v) {
        // Slots not filled yet differ in length from the order and are left alone. Order {2, 0, 1}
        // puts old row 2 first.
        if (v.size() != order.size()) return;
        std::remove_reference_t<decltype(v)> sorted;
        sorted.reserve(order.size());
        for (uint32_t i : order) sorted.push_back(v[i]);
        v.swap(sorted);
    };
    permute(m_rows);
    permute(m_marks);
    permute(m_match);
    permute(m_slots);
}

void ListRows::Sort(int key, LibraryIndex& index) {
    m_sortKey = key;
    Permute(index.SortOrder(m_rows, key));
    // The shown rows in their new order, each keeping its shade.
    m_shown.clear();
    m_shownRows.clear();
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (!m_match[i]) continue;
        m_shown.push_back(static_cast<uint32_t>(i));
        m_shownRows.push_back(m_rows[i]);
    }
}

std::vector<char> ListRows::ShownMarks() const {
    std::vector<char> marks;
    marks.reserve(m_shown.size());
    for (uint32_t i : m_shown) marks.push_back(m_marks[i]);
    return marks;
}

void ListRows::TakeMarks(const std::vector<char>& shownMarks) {
    const size_t n = std::min(shownMarks.size(), m_shown.size());
    // With rows 0 and 3 shown, the second mark goes to row 3; hidden rows 1 and 2 keep theirs.
    for (size_t i = 0; i < n; ++i) m_marks[m_shown[i]] = shownMarks[i] != 0;
}
