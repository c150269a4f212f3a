// SeededMap: a hashed map whose hash key is drawn at random from the operating
// system once per process and varied for every new map, so that no two maps
// list equal contents in the same order and no input can be crafted against a
// known hash function.
//
// Keys are trivially copyable values without padding (for example three i32);
// they are hashed by their bytes through a keyed 64-bit mixer. Values are
// trivially copyable too.
//
// The table is built for lookups on a search path: open addressing with linear
// probing in a power-of-two array of (key, value) slots, kept at most half full
// (or three quarters, by choice), and a separate occupancy bitmap, so that a key
// that is absent is usually settled by the bitmap alone (small enough to stay in
// cache) and a present key costs one slot read. A lookup is `slot_of` then
// `value_at`, without an iterator. The map only grows: it has no erase.
// `for_each` visits entries in slot order, which depends on the map's hash key.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace kesra::platform {

// A fresh 64-bit hash key: the process's random seed combined with a per-map counter.
std::uint64_t next_map_key();

// Room for a table of `bytes`, uninitialised. A table of a few MiB or more is
// placed on whole huge pages where the system offers them, which spares its
// random reads most address-translation misses. Throws std::bad_alloc.
void* allocate_table(std::size_t bytes);
// Returns room from allocate_table.
void free_table(void* table) noexcept;

struct TableDeleter {
    void operator()(void* table) const noexcept { free_table(table); }
};

// A strong 64-bit finaliser (full avalanche).
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

template <class Key>
struct SeededHash {
    static_assert(std::is_trivially_copyable_v<Key> && std::has_unique_object_representations_v<Key>);

    std::uint64_t key = next_map_key();

    std::size_t operator()(const Key& value) const {
        unsigned char bytes[sizeof(Key)];
        std::memcpy(bytes, &value, sizeof(Key));
        std::uint64_t h = key;
        std::size_t i = 0;
        for (; i + 8 <= sizeof(Key); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            h = mix64(h ^ word);
        }
        if (i < sizeof(Key)) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, sizeof(Key) - i);
            h = mix64(h ^ word ^ (std::uint64_t{sizeof(Key) - i} << 56));
        }
        return static_cast<std::size_t>(h);
    }
};

// `MaxLoadQuarters`: the map is kept at most that many quarters full (2: half,
// 3: three quarters, for a large map whose lookups mostly find their key and
// whose size matters more than the length of its rare misses' probe runs).
template <class Key, class Value, std::size_t MaxLoadQuarters = 2>
class SeededMap {
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);
    static_assert(MaxLoadQuarters >= 1 && MaxLoadQuarters <= 3);

public:
    // One entry.
    struct value_type {
        Key first;
        Value second;
    };

    SeededMap() = default;
    SeededMap(const SeededMap& other) { copy_from(other); }
    SeededMap& operator=(const SeededMap& other) {
        if (this != &other) copy_from(other);
        return *this;
    }
    SeededMap(SeededMap&& other) noexcept { swap(other); }
    SeededMap& operator=(SeededMap&& other) noexcept {
        SeededMap moved(std::move(other));
        swap(moved);
        return *this;
    }

    std::size_t size() const { return size_; }
    // The number of slots; slot_of answers it for a key that is absent.
    std::size_t capacity() const { return capacity_; }

    // The slot index of `key`, or capacity() when it is absent.
    std::size_t slot_of(const Key& key) const {
        if (capacity_ == 0) return 0;
        std::size_t slot = hash_(key) & mask_;
        while (used(slot)) {
            if (same(slots_[slot].first, key)) return slot;
            slot = (slot + 1) & mask_;
        }
        return capacity_;
    }
    // The value in `slot`, a slot that slot_of gave for a present key.
    const Value& value_at(std::size_t slot) const { return slots_[slot].second; }

    // Inserts `key` with `value`, or gives a present key `value`; true when it inserted.
    bool insert_or_assign(const Key& key, const Value& value) {
        auto [slot, inserted] = claim(key);
        slots_[slot].second = value;
        return inserted;
    }
    // Inserts or assigns entry_at(0), …, entry_at(count − 1) in that order, as
    // that many insert_or_assign calls would: of a key given twice the later
    // value stays. `entry_at(i)` returns a value_type and is called once for
    // each i, in ascending order; `count` must be a number of entries that exist. Room for `count` more entries is reserved first,
    // and the slots of entries a little ahead are fetched while earlier ones
    // are placed, so that a table too large for the caches fills at the pace of
    // memory rather than of one miss after another.
    template <class EntryAt>
    void insert_or_assign_each(std::size_t count, EntryAt&& entry_at) {
        if (count == 0) return;
        reserve(size_ + count);
        constexpr std::size_t AHEAD = 32;  // a power of two
        value_type pending[AHEAD];
        std::size_t home[AHEAD];
        auto fetch = [&](std::size_t i) {
            value_type& entry = pending[i % AHEAD];
            entry = entry_at(i);
            const std::size_t slot = hash_(entry.first) & mask_;
            home[i % AHEAD] = slot;
            __builtin_prefetch(&used_[slot / 64]);
            __builtin_prefetch(&slots_[slot], 1);
        };
        for (std::size_t i = 0; i < std::min(count, AHEAD); ++i) fetch(i);
        for (std::size_t i = 0; i < count; ++i) {
            const value_type entry = pending[i % AHEAD];
            const std::size_t slot = home[i % AHEAD];
            if (i + AHEAD < count) fetch(i + AHEAD);
            place(entry, slot);
        }
    }

    // Calls visit(entry) for every entry, in slot order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        const std::size_t words = (capacity_ + 63) / 64;
        for (std::size_t w = 0; w < words; ++w) {
            for (std::uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
                const std::size_t slot = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                visit(static_cast<const value_type&>(slots_[slot]));
            }
        }
    }

    // Equal contents, whatever the order or the hash keys.
    friend bool operator==(const SeededMap& a, const SeededMap& b) {
        if (a.size_ != b.size_) return false;
        bool equal = true;
        a.for_each([&](const value_type& entry) {
            const std::size_t slot = b.slot_of(entry.first);
            equal &= slot != b.capacity_ && same(b.slots_[slot].second, entry.second);
        });
        return equal;
    }

private:
    template <class T>
    static bool same(const T& a, const T& b) {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    }

    static std::size_t max_entries(std::size_t capacity) { return capacity / 4 * MaxLoadQuarters; }

    // Room for `entries` entries without growing.
    void reserve(std::size_t entries) {
        if (entries > max_entries(capacity_)) rehash(capacity_for(entries));
    }

    static std::size_t capacity_for(std::size_t entries) {
        if (entries < 8) return 16;
        const std::size_t wanted = (entries + MaxLoadQuarters - 1) / MaxLoadQuarters * 4;
        return std::bit_ceil(wanted);
    }

    bool used(std::size_t slot) const { return (used_[slot / 64] >> (slot % 64)) & 1u; }
    void set_used(std::size_t slot, bool on) {
        const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
        if (on) used_[slot / 64] |= bit;
        else used_[slot / 64] &= ~bit;
    }

    // Inserts or assigns `entry`, whose home slot is `slot`, with room known to be there.
    void place(const value_type& entry, std::size_t slot) {
        while (used(slot) && !same(slots_[slot].first, entry.first)) slot = (slot + 1) & mask_;
        if (!used(slot)) {
            set_used(slot, true);
            ++size_;
        }
        slots_[slot] = entry;
    }

    // The slot of `key`, inserted without a value when absent.
    std::pair<std::size_t, bool> claim(const Key& key) {
        if (size_ + 1 > max_entries(capacity_)) rehash(capacity_for(size_ + 1));
        std::size_t slot = hash_(key) & mask_;
        while (used(slot)) {
            if (same(slots_[slot].first, key)) return {slot, false};
            slot = (slot + 1) & mask_;
        }
        set_used(slot, true);
        slots_[slot].first = key;
        ++size_;
        return {slot, true};
    }

    void rehash(std::size_t capacity) {
        SeededMap grown;
        grown.hash_ = hash_;
        grown.allocate(capacity);
        for_each([&grown](const value_type& entry) {
            std::size_t slot = grown.hash_(entry.first) & grown.mask_;
            while (grown.used(slot)) slot = (slot + 1) & grown.mask_;
            grown.set_used(slot, true);
            grown.slots_[slot] = entry;
        });
        grown.size_ = size_;
        swap(grown);
    }

    void allocate(std::size_t capacity) {
        capacity_ = capacity;
        mask_ = capacity - 1;
        slots_.reset(static_cast<value_type*>(allocate_table(capacity * sizeof(value_type))));
        used_ = std::make_unique<std::uint64_t[]>((capacity + 63) / 64);
    }

    void copy_from(const SeededMap& other) {
        hash_ = other.hash_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        mask_ = other.mask_;
        slots_.reset();
        used_.reset();
        if (capacity_ == 0) return;
        allocate(capacity_);
        std::memcpy(slots_.get(), other.slots_.get(), capacity_ * sizeof(value_type));
        std::memcpy(used_.get(), other.used_.get(), (capacity_ + 63) / 64 * sizeof(std::uint64_t));
    }

    void swap(SeededMap& other) noexcept {
        std::swap(hash_, other.hash_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(mask_, other.mask_);
        std::swap(slots_, other.slots_);
        std::swap(used_, other.used_);
    }

    SeededHash<Key> hash_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    std::unique_ptr<value_type[], TableDeleter> slots_;
    std::unique_ptr<std::uint64_t[]> used_;
};

}  // namespace kesra::platform
