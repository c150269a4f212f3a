/*
 * Builds the user-facing texts of decoding failures, validates UTF-8 byte runs, and implements the
 * Reader operations that sit on top of its fixed-width reads: i32 and f32 reinterpret a u32, while
 * count and word bound a u64 by the reader's word_max. Reader::string chains count, take and
 * check_utf8, so a length, missing bytes and bad text each fail with their own message.
 * check_permutation is the shared test that a decoded index's original_indices names every row
 * exactly once.
 */
#include "index/record.hpp"

#include <algorithm>

namespace kesra::index::record {

std::string size_message(std::uint64_t count, std::uint64_t word_max) {
    return "Invalid size " + std::to_string(count) + ": sizes must fit a usize (0 to " + std::to_string(word_max) +
           ")";
}

std::string invalid_value_message(std::uint64_t value, std::string_view expected) {
    return "invalid value: integer `" + std::to_string(value) + "`, expected " + std::string(expected);
}

// Advances one whole sequence at a time and returns at the first fault. Example: "ab" then E2 82
// at its end gives start 2, a fitting second byte, then the input ends, so the error is {2,
// empty}.
std::optional<Utf8Error> check_utf8(std::span<const std::byte> bytes) {
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
    auto continuation = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const unsigned lead = at(i);
        if (lead < 0x80u) {
            ++i;
            continue;
        }
        // Width of the sequence, and the range its second byte must fall in
        // (which rules out overlong forms, surrogates and values above U+10FFFF).
        std::size_t width = 0;
        unsigned second_lo = 0x80u, second_hi = 0xBFu;
        if (lead >= 0xC2u && lead <= 0xDFu) {
            width = 2;
        } else if (lead >= 0xE0u && lead <= 0xEFu) {
            width = 3;
            if (lead == 0xE0u) second_lo = 0xA0u;
            if (lead == 0xEDu) second_hi = 0x9Fu;
        } else if (lead >= 0xF0u && lead <= 0xF4u) {
            width = 4;
            if (lead == 0xF0u) second_lo = 0x90u;
            if (lead == 0xF4u) second_hi = 0x8Fu;
        } else {
            // Covers continuation bytes, the overlong leads C0 and C1, and F5 and above: each is
            // an invalid sequence of length 1.
            return Utf8Error{start, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // Bounds are tested before each read, so a truncated sequence never reads past
            // `bytes`.
            if (start + k >= n) return Utf8Error{start, std::nullopt};
            const unsigned b = at(start + k);
            const bool fits = k == 1 ? (b >= second_lo && b <= second_hi) : continuation(b);
            // The reported length is the count of bytes that fit before the bad one. Example: E0
            // 80 fails at k = 1, because 80 is below A0, giving {start, 1}.
            if (!fits) return Utf8Error{start, k};
        }
        i = start + width;
    }
    return std::nullopt;
}

std::string utf8_message(const Utf8Error& error) {
    std::string detail = error.error_length
                             ? "invalid utf-8 sequence of " + std::to_string(*error.error_length) +
                                   " bytes from index " + std::to_string(error.valid_up_to)
                             : "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
    return "string is not valid utf8: " + detail;
}

// The u32 is converted to i32 by two's-complement wrapping, so 0xFFFFFFFF decodes as −1.
Expected<std::int32_t> Reader::i32() {
    std::uint32_t bits = 0;
    KESRA_DECODE(bits, u32());
    return static_cast<std::int32_t>(bits);
}

Expected<float> Reader::f32() {
    std::uint32_t bits = 0;
    KESRA_DECODE(bits, u32());
    return std::bit_cast<float>(bits);
}

Expected<std::size_t> Reader::count() {
    std::uint64_t value = 0;
    KESRA_DECODE(value, u64());
    // A count that passes this check is still not checked against the bytes left; the callers that
    // use it do that.
    if (value > word_max_) return value_error(size_message(value, word_max_));
    return static_cast<std::size_t>(value);
}

Expected<std::size_t> Reader::word() {
    std::uint64_t value = 0;
    KESRA_DECODE(value, u64());
    // This is the same bound as count(), but it gives the invalid-value wording.
    if (value > word_max_) return value_error(invalid_value_message(value, MACHINE_WORD_NAME));
    return static_cast<std::size_t>(value);
}

Expected<std::string> Reader::string() {
    std::size_t length = 0;
    KESRA_DECODE(length, count());
    const std::byte* bytes = take(length);
    // take consumed nothing here, so the reader stays at the byte after the length.
    if (!bytes) return value_error(std::string(SHORT_STRING_MESSAGE));
    if (auto error = check_utf8({bytes, length})) return value_error(utf8_message(*error));
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

Expected<void> check_permutation(std::span<const std::uint32_t> original_indices, std::size_t points) {
    if (original_indices.size() != points)
        return invalid_record("original_indices and points differ in length");
    // One bit per row; a row outside the points or met twice fails. Blocks of
    // rows are checked without a branch per row.
    std::vector<std::uint64_t> seen((points + 63) / 64, 0);
    const std::uint32_t* rows = original_indices.data();
    constexpr std::size_t BLOCK = 1024;
    for (std::size_t begin = 0; begin < points; begin += BLOCK) {
        const std::size_t end = std::min(points, begin + BLOCK);
        bool outside = false;
        // Out-of-range rows are rejected before any marking, so rows[i] / 64 below always indexes
        // inside `seen`.
        for (std::size_t i = begin; i < end; ++i) outside |= rows[i] >= points;
        if (outside) return invalid_record("original_indices is not a permutation of the rows");
        std::uint64_t repeated = 0;
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t& word = seen[rows[i] / 64];
            const std::uint64_t bit = std::uint64_t{1} << (rows[i] % 64);
            // `seen` persists across blocks, so a repeat is caught even when its first occurrence
            // was in an earlier block. Example: with 3 points, {2, 0, 2} fails on the third entry.
            repeated |= word & bit;
            word |= bit;
        }
        if (repeated) return invalid_record("original_indices is not a permutation of the rows");
    }
    return {};
}

}  // namespace kesra::index::record
