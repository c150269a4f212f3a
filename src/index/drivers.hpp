// The query drivers: answer a whole batch of query points against one built
// index, in parallel on the current worker pool, into result tables.
//
// The rows are cut into work items of QUERY_CHUNK_ROWS consecutive rows. Each
// worker-side split (one run of items that one worker executes in order) makes
// its own collector and scratch; each row resets the collector, runs the index's
// search and writes its row in place. Rows depend only on their query point, so
// the tables are the same for any number of workers. With `progress`, a bar on
// standard error advances once per finished item; whether to draw one is the
// caller's decision (ProgressBar::terminal_wants_bar), as the drivers read no
// environment.
//
// A broken invariant inside a search or a row write is an internal failure: it
// stops the call, the tables are discarded, and the bar is left as drawn.
// Result tables or collectors that cannot be allocated are a SizeFailure naming
// k as `num_neighbours`, or the totals' count. A query row that is not finite
// where it is read is NonFiniteInput: the caller's table changed after the
// caller's scan of it, and the tables are discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "index/index.hpp"
#include "index/non_finite_rows.hpp"
#include "platform/parallel.hpp"
#include "platform/progress.hpp"
#include "platform/table.hpp"

namespace kesra::index {

inline constexpr std::size_t QUERY_CHUNK_ROWS = 256;

struct KnnTables {
    platform::Table<std::int32_t> indices;  // Q × k, −1 padded
    platform::Table<float> distances;       // Q × k, −1.0 padded
};

namespace detail {

inline std::string result_tables_failure(std::size_t rows, std::size_t k) {
    return "num_neighbours " + std::to_string(k) + ": result tables of " + std::to_string(rows) + " × " +
           std::to_string(k) + " entries cannot be allocated";
}

inline std::string totals_table_failure(std::size_t rows) {
    return "count_neighbours: a result table of " + std::to_string(rows) + " totals (" +
           bytes_text(rows, sizeof(float)) + ") cannot be allocated";
}

inline std::string collector_failure(std::size_t k) {
    return "num_neighbours " + std::to_string(k) + ": room for " + std::to_string(k) +
           " + 1 candidates per search cannot be allocated";
}

// Runs `row_job(collector, scratch, row, q)` for every query row and its point q,
// item by item, on the current pool; `make_collector` makes one collector per
// worker-side split. Each row is read once, here, and the point read is the one
// searched: in a table that refuses non-finite values, one that is not finite
// ends the call with NonFiniteInput naming it.
template <NeighbourIndex I, class MakeCollector, class RowJob>
void run_items(const PointTable& queries, bool progress, MakeCollector&& make_collector, RowJob&& row_job) {
    const std::size_t rows = queries.rows;
    std::optional<platform::ProgressBar> bar;
    if (progress) bar.emplace(rows, true);
    const std::size_t items = (rows + QUERY_CHUNK_ROWS - 1) / QUERY_CHUNK_ROWS;
    platform::parallel_for(items, [&](platform::Split& split) {
        auto collector = make_collector();
        typename I::Scratch scratch{};
        for (std::size_t item : split) {
            const std::size_t first = item * QUERY_CHUNK_ROWS;
            const std::size_t last = std::min(first + QUERY_CHUNK_ROWS, rows);
            for (std::size_t row = first; row < last; ++row) {
                const Point q = queries.row(row);
                if (queries.refuse_non_finite) check_finite_read(q, row);
                row_job(collector, scratch, row, q);
            }
            if (bar) bar->inc(last - first);
        }
    });
    if (bar) bar->finish_and_clear();
}

}  // namespace detail

// Up to k neighbours within max_dist per query row, nearest first, as rows of the
// caller's search table (through `original_indices`) and Euclidean distances.
// k = 0 gives Q × 0 tables without any search.
template <NeighbourIndex I>
KnnTables find_neighbours(const I& index, std::span<const std::uint32_t> original_indices,
                          const PointTable& queries, std::size_t k, float max_dist, float epsilon,
                          bool progress) {
    const std::size_t rows = queries.rows;
    // Every row is written whole by write_sorted (neighbours, then −1 / −1.0),
    // so the padding is written there, by the worker that owns the row, rather
    // than in a pass of its own over both tables before the search.
    KnnTables tables = allocating(
        [&] {
            return KnnTables{platform::Table<std::int32_t>::unset(rows, k), platform::Table<float>::unset(rows, k)};
        },
        [&] { return detail::result_tables_failure(rows, k); });
    if (k == 0) return tables;
    // Each split reserves room for k + 1 candidates.
    if (rows > 0 && k >= SIZE_MAX / sizeof(Candidate))
        throw SizeFailure(SizeFailure::Kind::Memory, detail::collector_failure(k));
    detail::run_items<I>(
        queries, progress,
        [&] { return allocating([&] { return KnnCollector(k, max_dist, epsilon); },
                                          [&] { return detail::collector_failure(k); }); },
        [&](KnnCollector& collector, typename I::Scratch& scratch, std::size_t row, const Point& q) {
            collector.reset();
            index.search(q, collector, scratch);
            collector.write_sorted(tables.indices.row(row), tables.distances.row(row), original_indices);
        });
    return tables;
}

// The number of search points within max_dist per query row, or the sum of
// (1 − d / max_dist)^weight over them.
template <NeighbourIndex I>
platform::Table<float> count_neighbours(const I& index, const PointTable& queries, float max_dist,
                                        std::optional<float> weight, bool progress) {
    const std::size_t rows = queries.rows;
    auto totals = allocating([&] { return platform::Table<float>::zeroed(rows, 1); },
                             [&] { return detail::totals_table_failure(rows); });
    detail::run_items<I>(
        queries, progress, [&] { return CountCollector(max_dist, weight); },
        [&](CountCollector& collector, typename I::Scratch& scratch, std::size_t row, const Point& q) {
            collector.reset();
            index.search(q, collector, scratch);
            totals(row, 0) = collector.total();
        });
    return totals;
}

}  // namespace kesra::index
