// The progress bar: when it draws at all, what a drawn line looks like, that
// it is erased on finish and left when a call fails, and how the query drivers
// advance it. Terminals are pseudo-terminals opened here; standard error is
// pointed at them (or at a file) for the duration of one check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "index/drivers.hpp"
#include "platform/pool.hpp"
#include "platform/progress.hpp"

namespace kesra::platform {
namespace {

const std::string FILLED = "\xE2\x96\x88";
const std::string EMPTY = "\xE2\x96\x91";
const std::string ERASE = "\r\x1b[2K";
constexpr unsigned short COLUMNS = 40;

// A pseudo-terminal of COLUMNS (or `columns`) columns in raw mode; `drain` returns what was
// written to its terminal side since the last drain.
class Pty {
public:
    explicit Pty(unsigned short columns = COLUMNS) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) std::abort();
        termios mode{};
        tcgetattr(slave_, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave_, TCSANOW, &mode);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        close(master_);
        close(slave_);
    }
    int terminal() const { return slave_; }
    std::string drain() {
        std::string out;
        char buffer[4096];
        for (;;) {
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) {
                out.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                return out;
            }
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

// Points standard error at `fd` until destroyed.
class StderrTo {
public:
    explicit StderrTo(int fd) : saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fd, 2);
    }
    ~StderrTo() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

// A file standing in for a redirected standard error.
struct ScratchFile {
    std::FILE* file = std::tmpfile();
    ~ScratchFile() { std::fclose(file); }
    int fd() const { return fileno(file); }
    long size() const { return lseek(fd(), 0, SEEK_END); }
};

std::size_t columns(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::vector<std::uint64_t> drawn_positions(const std::string& output, std::uint64_t length) {
    // Every " <digits>/<length>" in the output.
    std::vector<std::uint64_t> positions;
    std::string tail = "/";
    tail += std::to_string(length);
    for (std::size_t at = output.find(tail); at != std::string::npos; at = output.find(tail, at + 1)) {
        std::size_t first = at;
        while (first > 0 && output[first - 1] >= '0' && output[first - 1] <= '9') --first;
        if (first == at || first == 0 || output[first - 1] != ' ') continue;
        positions.push_back(std::stoull(output.substr(first, at - first)));
    }
    return positions;
}

enum class Stderr { Terminal, File };

TEST(ProgressBar, DrawsOnlyOnATerminalWithAUsableTermSetting) {
    struct Case {
        Stderr stderr_kind;
        std::optional<std::string> term;
        bool wants;
    };
    const Case cases[] = {
        {Stderr::Terminal, "xterm-256color", true},
        {Stderr::Terminal, "vt100", true},
        {Stderr::Terminal, std::nullopt, false},
        {Stderr::Terminal, "dumb", false},
        {Stderr::File, "xterm-256color", false},
        {Stderr::File, std::nullopt, false},
    };
    for (const Case& tc : cases) {
        Pty pty;
        ScratchFile file;
        bool wants;
        {
            StderrTo redirect(tc.stderr_kind == Stderr::Terminal ? pty.terminal() : file.fd());
            wants = ProgressBar::terminal_wants_bar(tc.term);
        }
        EXPECT_EQ(wants, tc.wants) << (tc.stderr_kind == Stderr::Terminal ? "terminal" : "file") << " TERM="
                                   << tc.term.value_or("<unset>");
    }
}

TEST(ProgressBar, HiddenBarWritesNothingButCounts) {
    Pty pty;
    {
        ProgressBar bar(1000, false, pty.terminal());
        for (int i = 0; i < 3; ++i) bar.inc(256);
        bar.inc(232);
        EXPECT_EQ(bar.position(), 1000u);
        bar.finish_and_clear();
    }
    EXPECT_EQ(pty.drain(), "");
}

TEST(ProgressBar, VisibleBarDrawsAfterTheFirstAdvanceAndIsErasedOnFinish) {
    Pty pty;
    ProgressBar bar(1000, true, pty.terminal());
    EXPECT_EQ(pty.drain(), "") << "drawn before anything finished";
    bar.inc(256);
    const std::string first = pty.drain();
    ASSERT_EQ(first.rfind('\r'), 0u) << "one redraw from the start of the line";
    const std::string line = first.substr(1);
    EXPECT_NE(line.find(FILLED), std::string::npos);
    EXPECT_NE(line.find(EMPTY), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 9), " 256/1000");
    // The bar takes the line but its last column, so the terminal never wraps.
    EXPECT_EQ(columns(line), COLUMNS - 1u);
    bar.finish_and_clear();
    EXPECT_EQ(pty.drain(), ERASE);
}

TEST(ProgressBar, NeverWiderThanTheTerminalLessOneColumn) {
    for (unsigned short width : {80, 14, 13, 12, 6, 2, 1}) {
        SCOPED_TRACE(width);
        Pty pty(width);
        ProgressBar bar(20000, true, pty.terminal());
        bar.inc(18688);
        const std::string drawn = pty.drain();
        ASSERT_EQ(drawn.rfind('\r'), 0u);
        EXPECT_LE(columns(drawn.substr(1)), width - 1u) << drawn;
        bar.finish_and_clear();
        EXPECT_EQ(pty.drain(), ERASE);
    }
}

TEST(ProgressBar, BarReleasedWithoutFinishStaysOnTheTerminal) {
    Pty pty;
    {
        ProgressBar bar(10, true, pty.terminal());
        bar.inc(3);
    }
    const std::string output = pty.drain();
    EXPECT_NE(output.find(" 3/10"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[2K"), std::string::npos);
}

TEST(ProgressBar, RenderFillsTheWidthLeftByTheCounter) {
    struct Case {
        std::uint64_t position, length;
        std::size_t width;
        std::size_t filled, empty;
        const char* counter;
    };
    const Case cases[] = {
        {0, 10, 20, 0, 15, " 0/10"},
        {5, 10, 25, 10, 10, " 5/10"},
        {10, 10, 15, 9, 0, " 10/10"},
        {1, 3, 13, 3, 6, " 1/3"},        // partial cells round down
        {2, 3, 13, 6, 3, " 2/3"},
        {0, 0, 10, 6, 0, " 0/0"},        // nothing to do is complete
        {12, 10, 15, 9, 0, " 12/10"},    // never more than full
        {7, 10, 5, 0, 0, " 7/10"},       // no room left for a bar
        {7, 10, 4, 0, 0, "7/10"},        // nor for the blank
        {18688, 20000, 9, 0, 0, "18688/200"},  // as much of the counter as fits
        {7, 10, 0, 0, 0, ""},
        {256, 1000, 79, 17, 53, " 256/1000"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.position << "/" << tc.length << " in " << tc.width);
        const std::string line = ProgressBar::render(tc.position, tc.length, tc.width);
        std::string expected;
        for (std::size_t i = 0; i < tc.filled; ++i) expected += FILLED;
        for (std::size_t i = 0; i < tc.empty; ++i) expected += EMPTY;
        expected += tc.counter;
        EXPECT_EQ(line, expected);
    }
}

// Rows carry their number as x; the search counts nothing but fails on `fail_row`.
struct RowIndex {
    using Scratch = index::EmptyScratch;
    std::optional<std::size_t> fail_row;
    template <index::Collector C>
    void search(const index::Point& q, C&, Scratch&) const {
        ensure(!fail_row || static_cast<std::size_t>(q.x) != *fail_row, "row index failure");
    }
};
// It holds no points: the searches offer nothing.
std::size_t num_points(const RowIndex&) { return 0; }
std::span<const std::uint32_t> original_indices(const RowIndex&) { return {}; }

std::vector<index::Point> numbered(std::size_t rows) {
    std::vector<index::Point> queries(rows);
    for (std::size_t r = 0; r < rows; ++r) queries[r] = {static_cast<float>(r), 0.0f, 0.0f};
    return queries;
}

// Runs a count over `rows` numbered queries on one worker (items then finish in
// order), with a bar where a caller would draw one for this terminal and `term`,
// and returns what reached the terminal, and whether the call threw an internal
// failure.
std::pair<std::string, bool> count_with_bar(std::size_t rows, std::optional<std::size_t> fail_row,
                                            std::optional<std::string> term = "xterm") {
    Pty pty;
    RowIndex index{fail_row};
    const auto queries = numbered(rows);
    bool failed = false;
    {
        StderrTo redirect(pty.terminal());
        const bool drawn = ProgressBar::terminal_wants_bar(term);
        WorkerPool pool(1);
        try {
            pool.run([&] {
                return index::count_neighbours(index, index::PointTable::of(queries), 1.0f, std::nullopt, drawn);
            });
        } catch (const InternalFailure&) {
            failed = true;
        }
    }
    return {pty.drain(), failed};
}

TEST(DriverProgress, AdvancesByWholeItemsAndIsErasedAtTheEnd) {
    auto [output, failed] = count_with_bar(1000, std::nullopt);
    ASSERT_FALSE(failed);
    const auto positions = drawn_positions(output, 1000);
    ASSERT_FALSE(positions.empty()) << "no bar drawn";
    EXPECT_EQ(positions.front(), 256u);  // first drawn when the first item finished
    for (std::uint64_t p : positions) EXPECT_TRUE(p == 256 || p == 512 || p == 768 || p == 1000) << p;
    EXPECT_NE(output.find(FILLED), std::string::npos);
    EXPECT_NE(output.find(EMPTY), std::string::npos);
    ASSERT_GE(output.size(), ERASE.size());
    EXPECT_EQ(output.substr(output.size() - ERASE.size()), ERASE);
    EXPECT_EQ(occurrences(output, ERASE), 1u);
}

TEST(DriverProgress, FailedCallLeavesTheBarOnTheTerminal) {
    auto [output, failed] = count_with_bar(1000, 700);
    ASSERT_TRUE(failed);
    EXPECT_NE(output.find(" 256/1000"), std::string::npos);
    EXPECT_EQ(output.find("\x1b[2K"), std::string::npos);
}

TEST(DriverProgress, NothingIsWrittenWithoutAUsableTerminal) {
    // No rows: the bar is made and finished without anything to draw.
    EXPECT_EQ(count_with_bar(0, std::nullopt).first, "");
    EXPECT_EQ(count_with_bar(1000, std::nullopt, std::nullopt).first, "");
    EXPECT_EQ(count_with_bar(1000, std::nullopt, "dumb").first, "");

    // Standard error redirected to a file.
    ScratchFile file;
    RowIndex index;
    const auto queries = numbered(1000);
    const std::vector<std::uint32_t> original(1000, 0);
    {
        StderrTo redirect(file.fd());
        const bool drawn = ProgressBar::terminal_wants_bar("xterm");
        WorkerPool pool(2);
        pool.run([&] {
            (void)index::count_neighbours(index, index::PointTable::of(queries), 1.0f, 2.0f, drawn);
            (void)index::find_neighbours(index, original, index::PointTable::of(queries), 3, 1.0f, 0.0f, drawn);
        });
    }
    EXPECT_EQ(file.size(), 0);
}

}  // namespace
}  // namespace kesra::platform
