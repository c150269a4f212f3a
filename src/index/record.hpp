// The byte encoder and decoder of index and engine records.
//
// Encoding: numbers little-endian at a fixed width (u8 1 byte; u32, i32, f32 4
// bytes, an f32 as its IEEE bit pattern unchanged); every unsigned machine-word
// value (counts, string lengths, degree, engine settings) as a u64; a list is its
// u64 count followed by its items; a string its u64 byte count followed by its
// UTF-8 bytes; a map its u64 entry count followed by key, value pairs. No header,
// names, padding or terminators.
//
// Writing runs one field walk per record type, a template over the sink, twice:
// once with a CountingSink that only adds up the record's length, then with a
// WritingSink over a buffer of exactly that length, which never grows.
//
// Reading goes through a Reader over (pointer, length) whose operations return
// `Expected<T>`: the value, or an Error whose message is the ValueError text the user
// sees. A count alone never reserves more than RESERVE_LIMIT_BYTES; bytes after
// the last field are never looked at.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "index/index.hpp"
#include "index/index_settings.hpp"
#include "platform/expected.hpp"
#include "platform/failure.hpp"

namespace kesra::index::record {

// Every failure of decoding, and every failed invariant of a decoded index
// (the checks give Expected<void>), is a ValueError whose text the user sees.
inline Error invalid_record(std::string_view what) { return value_error("invalid record: " + std::string(what)); }

// Evaluates an Expected expression; on failure returns its Error from the
// enclosing function (whose result is an Expected of any type), otherwise
// assigns the value to `target`.
#define KESRA_DECODE(target, expression)                                        \
    do {                                                                        \
        auto kesra_decoded_ = (expression);                                     \
        if (!kesra_decoded_.ok()) return std::move(kesra_decoded_).error();     \
        (target) = std::move(kesra_decoded_).value();                           \
    } while (0)

// ---- messages -------------------------------------------------------------

inline constexpr std::string_view END_OF_INPUT_MESSAGE = "io error: unexpected end of file";
inline constexpr std::string_view SHORT_STRING_MESSAGE = "io error: ";

// A list, map or string count above the largest machine word `word_max`.
std::string size_message(std::uint64_t count, std::uint64_t word_max);
// "invalid value: integer `{value}`, expected {expected}".
std::string invalid_value_message(std::uint64_t value, std::string_view expected);
// The name of the unsigned machine-word type in invalid-value messages.
inline constexpr std::string_view MACHINE_WORD_NAME = "usize";

// Where UTF-8 validation failed: the valid prefix ends at `valid_up_to`;
// `error_length` is the length (1 to 3) of the invalid sequence starting there,
// or empty when the input ends inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to;
    std::optional<std::size_t> error_length;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks `bytes` as UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::span<const std::byte> bytes);
std::string utf8_message(const Utf8Error& error);

// ---- little-endian helpers ------------------------------------------------

template <class U>
inline void store_le(std::byte* out, U value) {
    static_assert(std::is_unsigned_v<U>);
    for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::byte>(value >> (8 * i));
}

template <class U>
inline U load_le(const std::byte* in) {
    static_assert(std::is_unsigned_v<U>);
    U value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, in, sizeof(U));
    } else {
        for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(std::to_integer<U>(in[i])) << (8 * i);
    }
    return value;
}

// ---- sinks ----------------------------------------------------------------

// Adds up the bytes a walk would write. A length beyond the machine word is an
// internal failure.
class CountingSink {
public:
    static constexpr bool counts_only = true;

    void put_u8(std::uint8_t) { add(1); }
    void put_u32(std::uint32_t) { add(4); }
    void put_i32(std::int32_t) { add(4); }
    void put_f32(float) { add(4); }
    void put_u64(std::uint64_t) { add(8); }
    void put_bytes(std::span<const std::byte> bytes) { add(bytes.size()); }

    // `items` fixed-size items of `item_bytes` each, without walking them.
    void add_items(std::size_t items, std::size_t item_bytes) {
        add(checked_mul(items, item_bytes, "record length"));
    }

    std::size_t size() const { return size_; }

private:
    void add(std::size_t bytes) { size_ = checked_add(size_, bytes, "record length"); }

    std::size_t size_ = 0;
};

// Appends into a buffer sized in advance. Writing past its end means the walk
// and its count disagree, a broken invariant.
class WritingSink {
public:
    static constexpr bool counts_only = false;

    explicit WritingSink(std::span<std::byte> buffer) : buffer_(buffer) {}

    void put_u8(std::uint8_t value) { store_le(claim(1), value); }
    void put_u32(std::uint32_t value) { store_le(claim(4), value); }
    void put_i32(std::int32_t value) { put_u32(static_cast<std::uint32_t>(value)); }
    void put_f32(float value) { put_u32(std::bit_cast<std::uint32_t>(value)); }
    void put_u64(std::uint64_t value) { store_le(claim(8), value); }
    void put_bytes(std::span<const std::byte> bytes) {
        if (!bytes.empty()) std::memcpy(claim(bytes.size()), bytes.data(), bytes.size());
    }

    std::size_t written() const { return position_; }

private:
    std::byte* claim(std::size_t bytes) {
        ensure(bytes <= buffer_.size() - position_, "record writer ran past its counted length");
        std::byte* at = buffer_.data() + position_;
        position_ += bytes;
        return at;
    }

    std::span<std::byte> buffer_;
    std::size_t position_ = 0;
};

template <class Sink>
inline void put_count(Sink& sink, std::size_t count) {
    sink.put_u64(static_cast<std::uint64_t>(count));
}

// A list: its count, then every item through `put_item(sink, item)`, which must
// write exactly `item_bytes`. The counting sink adds the items up without a walk.
template <class Sink, class T, class PutItem>
void put_list(Sink& sink, std::span<const T> items, std::size_t item_bytes, PutItem&& put_item) {
    put_count(sink, items.size());
    if constexpr (Sink::counts_only) {
        sink.add_items(items.size(), item_bytes);
    } else {
        for (const T& item : items) put_item(sink, item);
    }
}

template <class Sink>
void put_u32_list(Sink& sink, std::span<const std::uint32_t> values) {
    put_list(sink, values, 4, [](Sink& s, std::uint32_t v) { s.put_u32(v); });
}

inline constexpr std::size_t POINT_BYTES = 12;

template <class Sink>
void put_point(Sink& sink, const Point& p) {
    sink.put_f32(p.x);
    sink.put_f32(p.y);
    sink.put_f32(p.z);
}

template <class Sink>
void put_point_list(Sink& sink, std::span<const Point> points) {
    put_list(sink, points, POINT_BYTES, [](Sink& s, const Point& p) { put_point(s, p); });
}

template <class Sink>
void put_string(Sink& sink, std::string_view text) {
    put_count(sink, text.size());
    sink.put_bytes(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// Runs `walk(sink)` with a counting sink, then into a buffer of exactly the
// counted length. A buffer that cannot be allocated is a SizeFailure naming
// its length.
template <class Walk>
std::vector<std::byte> write_record(Walk&& walk) {
    CountingSink counter;
    walk(counter);
    std::vector<std::byte> buffer = allocating([&] { return std::vector<std::byte>(counter.size()); }, [&] {
        return "a record of " + bytes_text(counter.size(), 1) + " cannot be allocated";
    });
    WritingSink writer(buffer);
    walk(writer);
    ensure(writer.written() == buffer.size(), "record writer fell short of its counted length");
    return buffer;
}

// ---- reader ---------------------------------------------------------------

// Largest reservation a list count may cause before its items arrive.
inline constexpr std::size_t RESERVE_LIMIT_BYTES = std::size_t{1} << 20;

class Reader {
public:
    // `word_max` is the largest value of the machine word that counts and
    // machine-word values must fit; it is smaller than the host's only to read
    // as a reader with a narrower word would.
    explicit Reader(std::span<const std::byte> input,
                    std::uint64_t word_max = std::numeric_limits<std::size_t>::max())
        : data_(input.data()), size_(input.size()), word_max_(word_max) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return size_ - position_; }
    std::uint64_t word_max() const { return word_max_; }

    Expected<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
    Expected<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
    Expected<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
    Expected<std::int32_t> i32();
    Expected<float> f32();

    // The count of a list, map or string: a u64 that fits the machine word.
    Expected<std::size_t> count();
    // An unsigned machine-word value: a u64 that fits the machine word.
    Expected<std::size_t> word();
    // A u64 byte count, then that many bytes of valid UTF-8.
    Expected<std::string> string();

    // `bytes` raw bytes, read in place, or empty when fewer remain (nothing is consumed).
    const std::byte* take(std::size_t bytes) {
        if (bytes > remaining()) return nullptr;
        const std::byte* at = data_ + position_;
        position_ += bytes;
        return at;
    }

private:
    template <class U>
    Expected<U> fixed() {
        const std::byte* at = take(sizeof(U));
        if (!at) return value_error(std::string(END_OF_INPUT_MESSAGE));
        return load_le<U>(at);
    }

    const std::byte* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::uint64_t word_max_;
};

inline Error end_of_input() { return value_error(std::string(END_OF_INPUT_MESSAGE)); }

// Walks items of ITEM_BYTES each laid out back to back, giving each one
// decoded; it lets a vector be built from items whose number is known, in one
// allocation and one sweep that the compiler may turn into a plain copy.
template <class T, std::size_t ITEM_BYTES, class DecodeItem>
class DecodingIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    explicit DecodingIterator(const std::byte* at) : at_(at) {}

    T operator*() const { return DecodeItem{}(at_); }
    DecodingIterator& operator++() {
        at_ += ITEM_BYTES;
        return *this;
    }
    DecodingIterator operator++(int) {
        DecodingIterator before = *this;
        ++*this;
        return before;
    }
    DecodingIterator& operator+=(difference_type items) {
        at_ += items * static_cast<difference_type>(ITEM_BYTES);
        return *this;
    }
    friend DecodingIterator operator+(DecodingIterator it, difference_type items) { return it += items; }
    friend difference_type operator-(const DecodingIterator& a, const DecodingIterator& b) {
        return (a.at_ - b.at_) / static_cast<difference_type>(ITEM_BYTES);
    }
    friend bool operator==(const DecodingIterator& a, const DecodingIterator& b) { return a.at_ == b.at_; }

private:
    const std::byte* at_;
};

// A list of fixed-size items: its count, then the items, each ITEM_BYTES long
// and decoded in place by `DecodeItem{}(const std::byte*)` (a stateless
// function object). When the input holds all of them they are decoded in one
// sweep into a vector of exactly that size; otherwise room is reserved for at
// most RESERVE_LIMIT_BYTES, the items are read one by one, and the list fails
// when the input runs out.
template <class T, std::size_t ITEM_BYTES, class DecodeItem>
Expected<std::vector<T>> read_list(Reader& reader) {
    std::size_t count = 0;
    KESRA_DECODE(count, reader.count());
    if (count <= reader.remaining() / ITEM_BYTES) {
        const std::byte* at = reader.take(count * ITEM_BYTES);
        using Items = DecodingIterator<T, ITEM_BYTES, DecodeItem>;
        return std::vector<T>(Items(at), Items(at + count * ITEM_BYTES));
    }
    std::vector<T> items;
    items.reserve(std::min(count, RESERVE_LIMIT_BYTES / sizeof(T)));
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* at = reader.take(ITEM_BYTES);
        if (!at) return end_of_input();
        items.push_back(DecodeItem{}(at));
    }
    return items;
}

// A point: three f32. On a little-endian host its bytes are the record's.
inline Point decode_point(const std::byte* at) {
    if constexpr (std::endian::native == std::endian::little && sizeof(Point) == POINT_BYTES) {
        Point p;
        std::memcpy(&p, at, POINT_BYTES);
        return p;
    } else {
        return {std::bit_cast<float>(load_le<std::uint32_t>(at)),
                std::bit_cast<float>(load_le<std::uint32_t>(at + 4)),
                std::bit_cast<float>(load_le<std::uint32_t>(at + 8))};
    }
}

struct PointDecoder {
    Point operator()(const std::byte* at) const { return decode_point(at); }
};

struct U32Decoder {
    std::uint32_t operator()(const std::byte* at) const { return load_le<std::uint32_t>(at); }
};

inline Expected<std::vector<Point>> read_point_list(Reader& reader) {
    return read_list<Point, POINT_BYTES, PointDecoder>(reader);
}

inline Expected<std::vector<std::uint32_t>> read_u32_list(Reader& reader) {
    return read_list<std::uint32_t, 4, U32Decoder>(reader);
}

// ---- shared checks of decoded indexes -------------------------------------

// `original_indices` holds each of 0 … points − 1 exactly once, and has one
// entry per point.
Expected<void> check_permutation(std::span<const std::uint32_t> original_indices, std::size_t points);

// The fault of a decoded index that holds a search point with a NaN coordinate,
// which construction refuses.
inline Error nan_point_fault() { return invalid_record("a search point has a NaN coordinate"); }


}  // namespace kesra::index::record
