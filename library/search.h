// Finding tracks by the words typed in the search field: every word in one
// of a track's title, artist, album artist, album, genre or composer, case
// and accents aside.
#pragma once

#include "library/flat_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct _Itdb_Track;
typedef struct _Itdb_Track Itdb_Track;

// UTF-8 text as a search compares it: compatibility decomposition with the
// marks dropped ("é" and "ﬁ" become "e" and "fi"), lower case, and the few
// letters that carry their mark inside ("ø", "ł", "ß", "æ") spelled as
// people type them without it. A malformed byte becomes U+FFFD.
std::string FoldForSearch(std::string_view utf8);

// The folded words of a search text, split at white space; none for a text
// of only white space.
std::vector<std::string> SearchWords(std::string_view utf8);

// The folded texts of the tracks searched, worked out once per track and
// per distinct string of a library, on the first search. Each distinct
// folded text is kept once, all of them one after another, so that a word is
// looked for with one scan of them all.
class SearchIndex {
public:
    // Forgets everything; call before the library goes away.
    void Clear();
    // The number under which `track`'s texts are kept, working them out on
    // its first sight.
    uint32_t Slot(const Itdb_Track* track);
    // Sets out[i] to 1 where the track of slots[i] has every word in one of
    // its title (as listed), artist, album artist, album, genre or composer,
    // else to 0. No words match every track.
    void Match(const std::vector<std::string>& words, const uint32_t* slots, size_t n, char* out) const;

private:
    static constexpr int kFields = 6;
    static constexpr uint32_t kNone = UINT32_MAX;  // a null field
    uint32_t Text(const char* utf8);

    FlatTable<const Itdb_Track*, uint32_t, PointerHash> m_slots;
    std::vector<std::array<uint32_t, kFields>> m_fields;  // text numbers of each slot
    FlatTable<std::string_view, uint32_t> m_raw;          // keyed by the database's own bytes
    std::string m_folded;                                 // every text, each ended by a NUL
    std::vector<uint32_t> m_starts;                       // where each text starts, and the end
};
