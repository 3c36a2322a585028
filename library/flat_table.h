// A hash table in one array (open addressing, linear probing) for lookups
// made for every track of a library (texts in the browser's index, keys in
// the readers): a table of nodes pays an allocation per entry and a pointer
// chase per probe. Entries are never removed, only cleared all at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

// Spreads integer keys over the table: database keys and heap addresses
// share their low bits and come in runs, which std::hash (the number
// itself) would keep.
struct MixHash {
    size_t operator()(uint64_t v) const { return static_cast<size_t>((v ^ (v >> 29)) * 0x9E3779B97F4A7C15ull >> 16); }
};
struct PointerHash {
    size_t operator()(const void* p) const { return MixHash()(reinterpret_cast<uintptr_t>(p) >> 4); }
};

template <class Key, class Value, class Hash = std::hash<Key>>
class FlatTable {
public:
    size_t size() const { return m_size; }

    // Empties the table and gives its room back.
    void clear() {
        decltype(m_slots)().swap(m_slots);
        m_size = 0;
    }

    // Room for `n` entries without growing.
    void reserve(size_t n) {
        if (n * 2 > m_slots.size()) Rehash(n * 2);
    }

    // The value stored for `key`, or null.
    Value* find(const Key& key) {
        if (m_slots.empty()) return nullptr;
        const size_t hash = m_hash(key);
        for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
            Slot& s = m_slots[i];
            if (!s.used) return nullptr;
            if (s.hash == hash && s.key == key) return &s.value;
        }
    }
    const Value* find(const Key& key) const { return const_cast<FlatTable*>(this)->find(key); }

    // Stores `value` for `key` unless the key is there; returns the stored
    // value and whether it was added.
    std::pair<Value*, bool> insert(const Key& key, const Value& value) {
        if ((m_size + 1) * 2 > m_slots.size()) Rehash(m_size + 1 < 8 ? 16 : (m_size + 1) * 2);
        const size_t hash = m_hash(key);
        for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
            Slot& s = m_slots[i];
            if (!s.used) {
                s = Slot{key, value, hash, true};
                ++m_size;
                return {&s.value, true};
            }
            if (s.hash == hash && s.key == key) return {&s.value, false};
        }
    }

private:
    struct Slot {
        Key key{};
        Value value{};
        size_t hash = 0;
        bool used = false;
    };

    size_t Mask() const { return m_slots.size() - 1; }

    // A power of two of at least `want` slots, the entries moved over.
    void Rehash(size_t want) {
        size_t n = 16;
        while (n < want) n *= 2;
        if (n <= m_slots.size()) return;
        std::vector<Slot> old(n);
        old.swap(m_slots);
        for (Slot& s : old) {
            if (!s.used) continue;
            size_t i = s.hash & Mask();
            while (m_slots[i].used) i = (i + 1) & Mask();
            m_slots[i] = std::move(s);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_size = 0;
    Hash m_hash;
};
