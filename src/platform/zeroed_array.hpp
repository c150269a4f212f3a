// ZeroedArray: an owned array of trivially copyable values that starts as all
// zero bytes, taken zeroed from the system instead of being written. A large
// array is an anonymous mapping of its own, whose pages cost nothing until
// first touched and which goes back to the system whole when dropped (calloc
// would hand back reused heap memory, which it must clear); a small one comes
// from calloc. Copies are whole copies.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace kesra::platform {

namespace detail {

// Zeroed memory of `bytes` bytes (> 0), or nullptr; release with zeroed_release
// and the same size.
void* zeroed_allocate(std::size_t bytes);
void zeroed_release(void* memory, std::size_t bytes);

}  // namespace detail

template <class T>
    requires std::is_trivially_copyable_v<T>
class ZeroedArray {
public:
    ZeroedArray() = default;

    // `count` zero values; std::bad_alloc when the memory cannot be had.
    explicit ZeroedArray(std::size_t count) {
        if (auto made = try_make(count)) *this = std::move(*made);
        else throw std::bad_alloc();
    }

    // `count` zero values, or nullopt when the memory cannot be had.
    static std::optional<ZeroedArray> try_make(std::size_t count) {
        ZeroedArray array;
        if (count == 0) return array;
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) return std::nullopt;
        void* memory = detail::zeroed_allocate(count * sizeof(T));
        if (memory == nullptr) return std::nullopt;
        array.values_ = static_cast<T*>(memory);
        array.size_ = count;
        return array;
    }

    ZeroedArray(ZeroedArray&& other) noexcept
        : values_(std::exchange(other.values_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ZeroedArray& operator=(ZeroedArray&& other) noexcept {
        if (this != &other) {
            release();
            values_ = std::exchange(other.values_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ZeroedArray(const ZeroedArray& other) : ZeroedArray(other.size_) {
        if (size_ > 0) std::memcpy(values_, other.values_, size_ * sizeof(T));
    }
    ZeroedArray& operator=(const ZeroedArray& other) {
        if (this != &other) *this = ZeroedArray(other);
        return *this;
    }
    ~ZeroedArray() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return values_; }
    const T* data() const { return values_; }
    T& operator[](std::size_t i) { return values_[i]; }
    const T& operator[](std::size_t i) const { return values_[i]; }

    // `count` copies of `value`.
    void assign(std::size_t count, const T& value) {
        *this = ZeroedArray(count);
        for (std::size_t i = 0; i < count; ++i) values_[i] = value;
    }

    friend bool operator==(const ZeroedArray& a, const ZeroedArray& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.values_, b.values_, a.size_ * sizeof(T)) == 0);
    }

private:
    void release() {
        if (values_ != nullptr) detail::zeroed_release(values_, size_ * sizeof(T));
        values_ = nullptr;
        size_ = 0;
    }

    T* values_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kesra::platform
