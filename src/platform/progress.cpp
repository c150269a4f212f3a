#include "platform/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>


namespace kesra::platform {
namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(50);
constexpr const char* FILLED = "\xE2\x96\x88";  // U+2588 FULL BLOCK
constexpr const char* EMPTY = "\xE2\x96\x91";   // U+2591 LIGHT SHADE
constexpr const char* ERASE_LINE = "\r\x1b[2K";

void write_all(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written <= 0) return;  // a display problem never fails the call
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

bool ProgressBar::terminal_wants_bar(const std::optional<std::string>& term) {
    return ::isatty(2) && term && *term != "dumb";
}

ProgressBar::ProgressBar(std::uint64_t length, bool visible, int output_fd)
    : length_(length), visible_(visible), fd_(output_fd) {}

std::string ProgressBar::render(std::uint64_t position, std::uint64_t length, std::size_t width) {
    std::string counter = " ";
    counter += std::to_string(position);
    counter += '/';
    counter += std::to_string(length);
    if (counter.size() > width) {
        // No room for a bar: as much of the counter as fits, without its blank,
        // so the line never takes more than `width` columns.
        return counter.substr(1, width);
    }
    std::size_t bar_width = width - counter.size();
    std::size_t filled = 0;
    if (length == 0) {
        filled = bar_width;
    } else {
        std::uint64_t done = position < length ? position : length;
        filled = static_cast<std::size_t>(static_cast<long double>(bar_width) * done / length);
    }
    std::string line;
    line.reserve(bar_width * 3 + counter.size());
    for (std::size_t i = 0; i < bar_width; ++i) line += i < filled ? FILLED : EMPTY;
    line += counter;
    return line;
}

std::size_t ProgressBar::terminal_width() const {
    winsize size{};
    if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void ProgressBar::draw(bool force) {
    std::unique_lock lock(draw_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another worker is drawing; the next advance redraws
    auto now = std::chrono::steady_clock::now();
    if (!force && drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    drawn_ = true;
    // Leave the last column free so that the terminal never wraps the line and
    // erasing the line erases all of the bar.
    const std::size_t width = terminal_width();
    std::string line = "\r";
    line += render(position(), length_, width > 0 ? width - 1 : 0);
    write_all(fd_, line);
}

void ProgressBar::inc(std::uint64_t delta) {
    position_.fetch_add(delta, std::memory_order_relaxed);
    if (visible_) draw(false);
}

void ProgressBar::finish_and_clear() {
    if (!visible_) return;
    std::lock_guard lock(draw_lock_);
    if (drawn_) write_all(fd_, ERASE_LINE);
}

}  // namespace kesra::platform
