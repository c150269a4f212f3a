/*
 * Implements the internal-failure report and the overflow-checked size arithmetic built on it.
 * internal_failure prints the thread name, short source position and message to standard error,
 * adds a backtrace only when the installed choice function says so, flushes, then throws
 * InternalFailure. checked_mul and checked_add send any wrap-around through that same report. The
 * choice is a function pointer stored with release ordering and read with acquire ordering on
 * whichever thread fails.
 */
#include "platform/failure.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kesra {
namespace {

// The source position relative to the project's source folder, as a reader of
// the report would look it up.
const char* short_path(const char* path) {
    // Skips only the leading slash, so "/build/proj/src/platform/pool.cpp" prints as
    // "src/platform/pool.cpp"; a path without "/src/" prints whole.
    const char* found = std::strstr(path, "/src/");
    return found ? found + 1 : path;
}

std::atomic<bool (*)()> backtrace_choice{nullptr};

bool backtrace_requested() {
    bool (*choice)() = backtrace_choice.load(std::memory_order_acquire);
    return choice != nullptr && choice();
}

}  // namespace

bool backtrace_setting_is_on(const char* text) {
    return text != nullptr && text[0] != '\0' && std::strcmp(text, "0") != 0;
}

void set_backtrace_choice(bool (*choice)()) { backtrace_choice.store(choice, std::memory_order_release); }

void internal_failure(std::string_view message, std::source_location where) {
    char name[64] = "<unnamed>";
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Copied because a string_view need not end in a null; the same string then moves into the
    // exception.
    std::string text(message);
    std::fprintf(stderr, "thread '%s' hit an internal failure at %s:%u:%u:\n%s\n", name,
                 short_path(where.file_name()), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()), text.c_str());
    if (backtrace_requested()) {
        void* frames[64];
        int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
    } else {
        std::fprintf(stderr, "note: run with `%s=1` environment variable to display a backtrace\n",
                     BACKTRACE_SETTING);
    }
    std::fflush(stderr);
    throw InternalFailure(std::move(text));
}

std::string bytes_text(std::size_t count, std::size_t size) {
    // Two word-sized factors always fit in 128 bits. Digits are prepended from the lowest, so 3 ×
    // 4 gives "12 bytes", and the do-while makes zero "0 bytes".
    unsigned __int128 total = static_cast<unsigned __int128>(count) * size;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(total % 10)));
        total /= 10;
    } while (total != 0);
    return digits + " bytes";
}

std::size_t checked_mul(std::size_t a, std::size_t b, const char* what, std::source_location where) {
    std::size_t result;
    if (__builtin_mul_overflow(a, b, &result)) [[unlikely]]
        internal_failure(std::string(what) + ": size does not fit a machine word", where);
    return result;
}

std::size_t checked_add(std::size_t a, std::size_t b, const char* what, std::source_location where) {
    std::size_t result;
    if (__builtin_add_overflow(a, b, &result)) [[unlikely]]
        internal_failure(std::string(what) + ": size does not fit a machine word", where);
    return result;
}

}  // namespace kesra
