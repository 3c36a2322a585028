#include "library/search.h"

#include "library/display.h"

#include <gpod/itdb.h>

#include <algorithm>
#include <cstring>

namespace {

void AppendUtf8(std::string& out, gunichar c) {
    char buf[6];
    out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

// Lower-case letters that do not decompose into a base letter and a mark.
const char* LetterWithoutMark(gunichar c) {
    switch (c) {
    case 0x00DF: return "ss";        // ß
    case 0x00E6: return "ae";        // æ
    case 0x00F0: return "d";         // ð
    case 0x00F8: return "o";         // ø
    case 0x00FE: return "th";        // þ
    case 0x0111: return "d";         // đ
    case 0x0127: return "h";         // ħ
    case 0x0131: return "i";         // dotless i
    case 0x0142: return "l";         // ł
    case 0x0153: return "oe";        // œ
    case 0x03C2: return "\xCF\x83";  // final sigma as sigma
    default: return nullptr;
    }
}

void FoldChar(std::string& out, gunichar c) {
    gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
    const gsize n = g_unichar_fully_decompose(c, TRUE, parts, G_N_ELEMENTS(parts));
    for (gsize i = 0; i < n; ++i) {
        if (g_unichar_ismark(parts[i])) continue;
        const gunichar lower = g_unichar_tolower(parts[i]);
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (const char* plain = LetterWithoutMark(lower)) {
            out += plain;
        } else {
            AppendUtf8(out, lower);
        }
    }
}

// What parts the words of a search. A NUL too: no word may hold one, since
// the folded texts are kept ended by one.
bool Parts(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\0';
}

}  // namespace

std::string FoldForSearch(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        const unsigned char b = static_cast<unsigned char>(*p);
        // Most texts are ASCII: lower-cased in place, no table.
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            ++p;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            AppendUtf8(out, 0xFFFD);
            ++p;
            continue;
        }
        FoldChar(out, c);
        p = g_utf8_next_char(p);
    }
    return out;
}

std::vector<std::string> SearchWords(std::string_view utf8) {
    // Folded first: a no-break or ideographic space decomposes to a space.
    const std::string folded = FoldForSearch(utf8);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < folded.size()) {
        while (i < folded.size() && Parts(folded[i])) ++i;
        const size_t start = i;
        while (i < folded.size() && !Parts(folded[i])) ++i;
        if (i > start) words.push_back(folded.substr(start, i - start));
    }
    return words;
}

void SearchIndex::Clear() {
    m_slots.clear();
    decltype(m_fields)().swap(m_fields);
    m_raw.clear();
    std::string().swap(m_folded);
    decltype(m_starts)().swap(m_starts);
}

uint32_t SearchIndex::Text(const char* utf8) {
    if (utf8 == nullptr) return kNone;
    const std::string_view raw(utf8);
    if (const uint32_t* known = m_raw.find(raw)) return *known;
    // Strings that fold alike ("Beyoncé", "BEYONCE") are kept apart: one
    // entry for both would cost a lookup of every folded text, for a scan
    // of a few bytes less.
    if (m_starts.empty()) m_starts.push_back(0);
    const uint32_t id = static_cast<uint32_t>(m_starts.size() - 1);
    m_folded += FoldForSearch(raw);
    m_folded += '\0';
    m_starts.push_back(static_cast<uint32_t>(m_folded.size()));
    m_raw.insert(raw, id);
    return id;
}

uint32_t SearchIndex::Slot(const Itdb_Track* t) {
    if (const uint32_t* known = m_slots.find(t)) return *known;
    const uint32_t slot = static_cast<uint32_t>(m_fields.size());
    m_fields.push_back({Text(ShownTitle(t)), Text(t->artist), Text(t->albumartist), Text(t->album), Text(t->genre),
                        Text(t->composer)});
    m_slots.insert(t, slot);
    return slot;
}

void SearchIndex::Match(const std::vector<std::string>& words, const uint32_t* slots, size_t n, char* out) const {
    std::fill(out, out + n, 1);
    if (words.empty() || m_starts.empty()) return;
    const size_t texts = m_starts.size() - 1;
    // Which texts hold the word: one scan of all of them, skipping to the
    // next text at each hit. A word holds no NUL, so no hit spans two.
    std::vector<char> holds(texts, 0);
    const char* base = m_folded.data();
    for (const std::string& word : words) {
        std::fill(holds.begin(), holds.end(), 0);
        size_t at = 0;
        while (at < m_folded.size()) {
            const void* hit = memmem(base + at, m_folded.size() - at, word.data(), word.size());
            if (hit == nullptr) break;
            const uint32_t pos = static_cast<uint32_t>(static_cast<const char*>(hit) - base);
            const size_t text =
                static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), pos) - m_starts.begin()) - 1;
            holds[text] = 1;
            at = m_starts[text + 1];
        }
        for (size_t i = 0; i < n; ++i) {
            if (!out[i]) continue;
            const std::array<uint32_t, kFields>& f = m_fields[slots[i]];
            bool any = false;
            for (uint32_t id : f) any |= id != kNone && holds[id];
            out[i] = any;
        }
    }
}
