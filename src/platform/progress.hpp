// ProgressBar: a terminal progress bar on standard error, "{wide_bar} {pos}/{len}".
//
// Whether it draws is decided once, at creation: only when standard error is a
// terminal and TERM is set and is not "dumb". The bar reads no environment: the
// caller reads TERM where no writer of the environment can race it and passes
// its text to `terminal_wants_bar`. A hidden bar writes nothing at all
// but counts all the same. `inc` may be called from any thread: the position is
// an atomic 64-bit count, and redraws are serialised by the bar's own lock and
// throttled to about 20 a second (a redraw happens only when the bar advances).
// `finish_and_clear` erases the bar's line; a bar released without it (a failed
// call) stays on the terminal as last drawn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kesra::platform {

class ProgressBar {
public:
    // The decision a new bar takes: standard error is a terminal and TERM, whose
    // text `term` is (nullopt: unset), is set and not "dumb".
    static bool terminal_wants_bar(const std::optional<std::string>& term);

    // `output_fd` is where a visible bar draws (standard error in production).
    ProgressBar(std::uint64_t length, bool visible, int output_fd = 2);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void inc(std::uint64_t delta);
    void finish_and_clear();

    std::uint64_t position() const { return position_.load(std::memory_order_relaxed); }
    std::uint64_t length() const { return length_; }
    bool visible() const { return visible_; }

    // The line drawn for a position and length in `width` columns, without the
    // leading carriage return: the bar fills what the counter leaves over. Never
    // wider than `width`: where the counter does not fit, as much of it as fits.
    static std::string render(std::uint64_t position, std::uint64_t length, std::size_t width);

private:
    void draw(bool force);
    std::size_t terminal_width() const;

    std::uint64_t length_;
    bool visible_;
    int fd_;
    std::atomic<std::uint64_t> position_{0};
    std::mutex draw_lock_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

}  // namespace kesra::platform
