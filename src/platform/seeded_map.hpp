// SeededMap: a hashed map whose hash key is drawn at random from the operating
// system once per process and varied for every new map, so that no two maps
// list equal contents in the same order and no input can be crafted against a
// known hash function.
//
// Keys are trivially copyable values without padding (for example three i32);
// they are hashed by their bytes through a keyed 64-bit mixer.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

namespace kesra::platform {

// A fresh 64-bit hash key: the process's random seed combined with a per-map counter.
std::uint64_t next_map_key();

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
    using is_avalanching = std::true_type;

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

template <class Key, class Value>
using SeededMap = boost::unordered_flat_map<Key, Value, SeededHash<Key>>;

}  // namespace kesra::platform
