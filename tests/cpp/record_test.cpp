// The byte encoder and decoder on their own: widths and byte order, the
// counting sink against the writing sink, every reader failure with its exact
// text, and the UTF-8 validator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "index/record.hpp"

namespace kesra::index::record {
namespace {

// Each value is narrowed to one byte by the cast, for writing expected bytes literally.
std::vector<std::byte> bytes_of(std::initializer_list<unsigned> values) {
    std::vector<std::byte> out;
    for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Copies the characters exactly, with no terminator.
std::vector<std::byte> bytes_of(std::string_view text) {
    auto span = std::as_bytes(std::span<const char>(text.data(), text.size()));
    return {span.begin(), span.end()};
}

// Eight little-endian bytes, the form in which the expected bytes below carry the counts in front
// of strings and lists.
std::vector<std::byte> u64_bytes(std::uint64_t value) {
    std::vector<std::byte> out(8);
    store_le(out.data(), value);
    return out;
}

std::vector<std::byte> concat(std::vector<std::byte> a, const std::vector<std::byte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RecordWriter, NumbersAreLittleEndianAtFixedWidthsAndCountMatchesWrite) {
    const float nan_with_payload = std::bit_cast<float>(0xFFC01234u);
    // A generic lambda is run once against CountingSink and once through write_record, so the
    // counted size can be checked against the bytes actually written.
    auto walk = [&](auto& sink) {
        sink.put_u8(0xAB);
        sink.put_u32(0x04030201u);
        sink.put_i32(-2);
        sink.put_f32(-0.0f);
        sink.put_f32(nan_with_payload);
        sink.put_u64(0x0807060504030201ull);
        put_string(sink, "h\xC3\xA9");
        const std::uint32_t values[] = {7, 0xFFFFFFFFu};
        put_u32_list(sink, std::span<const std::uint32_t>(values));
        const Point points[] = {{1.0f, -2.0f, INFINITY}};
        put_point_list(sink, std::span<const Point>(points));
    };
    CountingSink counter;
    walk(counter);
    std::vector<std::byte> bytes = write_record(walk);
    EXPECT_EQ(counter.size(), bytes.size());
    // Every number is little-endian at its fixed width. The string and each list start with an
    // 8-byte count, followed by the string's bytes or the items. The point is three f32 values in
    // the order x, y, z.
    auto expected = bytes_of({0xAB, 1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0x34, 0x12, 0xC0, 0xFF,
                              1, 2, 3, 4, 5, 6, 7, 8, 3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xC3, 0xA9,
                              2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                              1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0x80, 0x7F});
    EXPECT_EQ(bytes, expected);

    // Reads the same sequence back in order. The zero sign and the NaN payload must survive bit
    // for bit, and nothing may be left over.
    Reader reader(bytes);
    EXPECT_EQ(reader.u8().value(), 0xAB);
    EXPECT_EQ(reader.u32().value(), 0x04030201u);
    EXPECT_EQ(reader.i32().value(), -2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(reader.f32().value()), 0x80000000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(reader.f32().value()), 0xFFC01234u);
    EXPECT_EQ(reader.u64().value(), 0x0807060504030201ull);
    EXPECT_EQ(reader.string().value(), "h\xC3\xA9");
    EXPECT_EQ(read_u32_list(reader).value(), (std::vector<std::uint32_t>{7, 0xFFFFFFFFu}));
    EXPECT_EQ(read_point_list(reader).value(), (std::vector<Point>{{1.0f, -2.0f, INFINITY}}));
    EXPECT_EQ(reader.remaining(), 0u);
}

// The buffer holds three bytes and put_u32 needs four, so the write throws instead of running past
// the end.
TEST(RecordWriter, WritingPastTheCountedLengthIsAnInternalFailure) {
    std::vector<std::byte> buffer(3);
    WritingSink sink(buffer);
    EXPECT_THROW(sink.put_u32(1), InternalFailure);
}

// word_max defaults to SIZE_MAX, the host's own word. The result is the failure text, or "<ok>"
// when the read succeeds.
std::string first_error(const std::vector<std::byte>& input, auto read, std::uint64_t word_max = SIZE_MAX) {
    Reader reader(input, word_max);
    auto result = read(reader);
    return result.ok() ? std::string("<ok>") : result.error().message;
}

TEST(RecordReader, FailuresCarryTheirExactTexts) {
    const std::string eof(END_OF_INPUT_MESSAGE);
    auto u8 = [](Reader& r) { return r.u8(); };
    auto u32 = [](Reader& r) { return r.u32(); };
    auto f32 = [](Reader& r) { return r.f32(); };
    auto u64 = [](Reader& r) { return r.u64(); };
    auto count = [](Reader& r) { return r.count(); };
    auto word = [](Reader& r) { return r.word(); };
    auto string = [](Reader& r) { return r.string(); };
    auto list = [](Reader& r) { return read_u32_list(r); };
    auto points = [](Reader& r) { return read_point_list(r); };
    const std::uint64_t word32 = 0xFFFFFFFFull;

    // Each input is one byte short of the width being read; count, like u64, reads eight bytes.
    EXPECT_EQ(first_error({}, u8), eof);
    EXPECT_EQ(first_error(bytes_of({1, 2, 3}), u32), eof);
    EXPECT_EQ(first_error(bytes_of({1, 2, 3}), f32), eof);
    EXPECT_EQ(first_error(bytes_of({1, 2, 3, 4, 5, 6, 7}), u64), eof);
    EXPECT_EQ(first_error(bytes_of({1, 2, 3, 4, 5, 6, 7}), count), eof);

    // A string's byte count beyond the input, then bytes that are not UTF-8.
    EXPECT_EQ(first_error(concat(u64_bytes(4), bytes_of("abc")), string), "io error: ");
    // The same text appears when the count is 2^62 and no bytes follow it.
    EXPECT_EQ(first_error(u64_bytes(1ull << 62), string), "io error: ");
    // Index 1 is the length of the valid prefix "a", and 1 is the length of the bad sequence
    // starting at \xFF.
    EXPECT_EQ(first_error(concat(u64_bytes(3), bytes_of("a\xFF" "b")), string),
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1");
    // The input ends inside a three-byte sequence, so the message gives no length, only where the
    // valid prefix ends.
    EXPECT_EQ(first_error(concat(u64_bytes(3), bytes_of("ab\xE2")), string),
              "string is not valid utf8: incomplete utf-8 byte sequence from index 2");
    // The string ends inside a sequence although more input follows it.
    EXPECT_EQ(first_error(concat(u64_bytes(2), bytes_of("a\xE2\x82\xAC")), string),
              "string is not valid utf8: incomplete utf-8 byte sequence from index 1");

    // A list count larger than the input fails once the input is used up, also
    // when the count could never be allocated.
    EXPECT_EQ(first_error(concat(u64_bytes(3), bytes_of({1, 0, 0, 0, 2, 0, 0, 0})), list), eof);
    // A count of 2^64 − 1 followed by a single item: the first item is read, and the second hits
    // end of input.
    EXPECT_EQ(first_error(concat(u64_bytes(~0ull), bytes_of({1, 0, 0, 0})), list), eof);
    // A point needs 12 bytes and only 11 follow, so even the first point runs out of input.
    EXPECT_EQ(first_error(concat(u64_bytes(~0ull / 2), bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), points), eof);

    // A reader with a 32-bit machine word: 2^32 − 1 fits, 2^32 does not.
    EXPECT_EQ(first_error(u64_bytes(0x100000000ull), count, word32),
              "Invalid size 4294967296: sizes must fit a usize (0 to 4294967295)");
    // Lists and strings check their count against the same word limit as count does.
    EXPECT_EQ(first_error(u64_bytes(0x100000000ull), list, word32),
              "Invalid size 4294967296: sizes must fit a usize (0 to 4294967295)");
    EXPECT_EQ(first_error(u64_bytes(0x100000000ull), string, word32),
              "Invalid size 4294967296: sizes must fit a usize (0 to 4294967295)");
    // 2^32 − 1 is the largest count a 32-bit word allows.
    EXPECT_EQ(first_error(u64_bytes(0xFFFFFFFFull), count, word32), "<ok>");
    // For the same value, word fails with a different text than count does.
    EXPECT_EQ(first_error(u64_bytes(0x100000000ull), word, word32),
              "invalid value: integer `4294967296`, expected usize");
    EXPECT_EQ(first_error(u64_bytes(0xFFFFFFFFull), word, word32), "<ok>");
    // With the default limit of SIZE_MAX, the largest u64 passes both word and count. count only
    // checks the limit, not whether that many items follow.
    EXPECT_EQ(first_error(u64_bytes(~0ull), word), "<ok>");
    EXPECT_EQ(first_error(u64_bytes(~0ull), count), "<ok>");
}

TEST(RecordReader, ReadsOnlyWhatItNeedsAndLeavesTheRest) {
    // An 8-byte count of 1, one u32 item holding 9, then two bytes that belong to no list.
    auto input = concat(concat(u64_bytes(1), bytes_of({9, 0, 0, 0})), bytes_of({0xEE, 0xEE}));
    Reader reader(input);
    EXPECT_EQ(read_u32_list(reader).value(), std::vector<std::uint32_t>{9});
    // The 8-byte count plus one 4-byte item gives position 12; the trailing two bytes stay unread.
    EXPECT_EQ(reader.position(), 12u);
    EXPECT_EQ(reader.remaining(), 2u);
}

// The value appears in backticks after "integer", followed by the expectation text exactly as
// passed.
TEST(RecordMessages, InvalidVariantText) {
    EXPECT_EQ(invalid_value_message(4, "variant index 0 <= i < 4"),
              "invalid value: integer `4`, expected variant index 0 <= i < 4");
}

// Utf8Error holds the length of the valid prefix and the length of the bad sequence. The length is
// nullopt when the input ends inside a sequence. For "x\xE2\x82\x41", the lead and one
// continuation are followed by a byte that is no continuation, giving {1, 2}.
TEST(Utf8, ValidatorReportsWhereTheValidPrefixEndsAndTheBadSequenceLength) {
    struct Case {
        std::string_view text;
        std::optional<Utf8Error> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xC2\x80\xDF\xBF", std::nullopt},                  // U+0080, U+07FF
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", std::nullopt},  // U+0800, U+D7FF, U+E000, U+FFFF
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},  // U+10000, U+10FFFF
        {"\x80", Utf8Error{0, 1}},                           // lone continuation
        {"ab\xC0\x80", Utf8Error{2, 1}},                     // overlong lead
        {"\xC1\xBF", Utf8Error{0, 1}},
        {"\xF5\x80\x80\x80", Utf8Error{0, 1}},               // lead above U+10FFFF
        {"\xFF", Utf8Error{0, 1}},
        {"\xC2\x41", Utf8Error{0, 1}},
        {"\xE0\x80\x80", Utf8Error{0, 1}},                   // overlong three-byte form
        {"\xED\xA0\x80", Utf8Error{0, 1}},                   // surrogate
        {"\xF0\x80\x80\x80", Utf8Error{0, 1}},               // overlong four-byte form
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}},               // above U+10FFFF
        {"x\xE2\x82\x41", Utf8Error{1, 2}},
        {"\xF0\x90\x80\x41", Utf8Error{0, 3}},
        {"\xF0\x90\x41", Utf8Error{0, 2}},
        {"\xC2", Utf8Error{0, std::nullopt}},
        {"\xE0\xA0", Utf8Error{0, std::nullopt}},
        {"\xE0", Utf8Error{0, std::nullopt}},
        {"ok\xF0\x90\x80", Utf8Error{2, std::nullopt}},
        {"\xE0\x80", Utf8Error{0, 1}},                       // a bad second byte outranks the early end
    };
    for (const Case& c : cases) {
        // The string_view's bytes exactly as written; PrintToString escapes them so a failure
        // shows which case it was.
        auto bytes = std::as_bytes(std::span<const char>(c.text.data(), c.text.size()));
        EXPECT_EQ(check_utf8(bytes), c.expected) << "case: " << ::testing::PrintToString(std::string(c.text));
    }
    // utf8_message builds the two texts that the string reader reports, one for a bad sequence and
    // one for an early end.
    EXPECT_EQ(utf8_message({3, 2}), "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 3");
    EXPECT_EQ(utf8_message({5, std::nullopt}), "string is not valid utf8: incomplete utf-8 byte sequence from index 5");
}

}  // namespace
}  // namespace kesra::index::record
