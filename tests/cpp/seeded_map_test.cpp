// SeededMap's contract beyond filling (see record_fast_paths_test.cpp): lookups
// of present and absent keys across growth, copies that own their table, and
// equality of contents whatever the hash keys and the insertion order.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/seeded_map.hpp"

namespace kesra::platform {
namespace {

struct Key {
    std::int32_t a, b;
};

template <class Map>
const std::uint32_t* lookup(const Map& map, Key key) {
    const std::size_t slot = map.slot_of(key);
    return slot == map.capacity() ? nullptr : &map.value_at(slot);
}

using HalfFull = SeededMap<Key, std::uint32_t>;
using ThreeQuartersFull = SeededMap<Key, std::uint32_t, 3>;

template <class Map>
void check_growth_and_lookups() {
    Map map;
    EXPECT_EQ(lookup(map, {0, 0}), nullptr);  // no table yet
    // Enough keys to grow the table several times; keys share a or b, so that
    // their bytes differ in one field only.
    for (std::int32_t i = 0; i < 3000; ++i) {
        EXPECT_TRUE(map.insert_or_assign({i % 60, i / 60}, static_cast<std::uint32_t>(i)));
        ASSERT_LE(map.size() * 4, map.capacity() * 3);
    }
    EXPECT_FALSE(map.insert_or_assign({7, 7}, 1u));  // present: assigned, not inserted
    EXPECT_EQ(map.size(), 3000u);
    for (std::int32_t i = 0; i < 3000; ++i) {
        const std::uint32_t* found = lookup(map, {i % 60, i / 60});
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(*found, i == 7 * 60 + 7 ? 1u : static_cast<std::uint32_t>(i));
    }
    for (Key absent : {Key{60, 0}, Key{0, 50}, Key{-1, 0}, Key{0, -1}}) EXPECT_EQ(lookup(map, absent), nullptr);
}

TEST(SeededMap, FindsEveryKeyAndNoOtherAsItGrows) {
    check_growth_and_lookups<HalfFull>();
    check_growth_and_lookups<ThreeQuartersFull>();
}

TEST(SeededMap, CopiesOwnTheirEntries) {
    HalfFull original;
    for (std::int32_t i = 0; i < 100; ++i) original.insert_or_assign({i, -i}, 2u * static_cast<std::uint32_t>(i));
    HalfFull copy = original;
    EXPECT_TRUE(copy == original);
    copy.insert_or_assign({5, -5}, 0u);
    copy.insert_or_assign({1000, 0}, 0u);
    EXPECT_EQ(*lookup(original, {5, -5}), 10u);
    EXPECT_EQ(lookup(original, {1000, 0}), nullptr);

    HalfFull assigned;
    assigned = original;
    original.insert_or_assign({6, -6}, 0u);
    EXPECT_EQ(*lookup(assigned, {6, -6}), 12u);

    const HalfFull moved = std::move(assigned);
    EXPECT_EQ(moved.size(), 100u);
    EXPECT_EQ(*lookup(moved, {99, -99}), 198u);
}

TEST(SeededMap, EqualityComparesContentsNotOrder) {
    using Entry = std::pair<Key, std::uint32_t>;
    const std::vector<Entry> entries = {{{1, 2}, 3u}, {{2, 1}, 4u}, {{0, 0}, 0u}, {{-5, 9}, 1u}};
    auto map_of = [](auto first, auto last) {
        HalfFull map;  // each with a hash key of its own
        for (auto it = first; it != last; ++it) map.insert_or_assign(it->first, it->second);
        return map;
    };
    const HalfFull forward = map_of(entries.begin(), entries.end());
    EXPECT_TRUE(forward == map_of(entries.rbegin(), entries.rend()));
    EXPECT_TRUE(HalfFull{} == HalfFull{});

    HalfFull other_value = forward;
    other_value.insert_or_assign({2, 1}, 5u);
    EXPECT_FALSE(forward == other_value);
    HalfFull one_more = forward;
    one_more.insert_or_assign({3, 3}, 0u);
    EXPECT_FALSE(forward == one_more);
    EXPECT_FALSE(one_more == forward);
    EXPECT_FALSE(forward == map_of(entries.begin(), entries.end() - 1));
}

}  // namespace
}  // namespace kesra::platform
