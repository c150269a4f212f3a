// search_bench: times build, k-nearest (find) and count for every index kind,
// with one worker and with all of them, on float32 (N, 3) .npy files (as
// bench/cpp/peers_reference.py writes them) or on a generated uniform cloud.
//
//   search_bench [--points P.npy --queries Q.npy] [--radius R] [--k 16]
//                [--kinds voxel,kdtree,hybrid,graph] [--threads 1,8] [--repeats 3]
//                [--only build|find|count|wcount|record]... [--decode-repeats 3] [--sort-queries 1]
//
// wcount (a count weighted by (1 - d / r)^2) runs only when asked for by name.
//
// Every time printed is the best of the repeats, in milliseconds. A checksum of
// each result keeps the work from being optimised away and lets two builds of
// the code be compared for equal answers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/drivers.hpp"
#include "index/engine_record.hpp"
#include "index/kinds.hpp"
#include "platform/pool.hpp"

using namespace kesra;
using namespace kesra::index;

namespace {

// A C-ordered little-endian float32 array of shape (N, 3).
std::vector<float> load_npy(const std::string& path) {
    // The .npy layout is 8 bytes of magic and version, then a header length, a text header and the
    // raw data.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    // The first six bytes are the format's magic; byte 6 holds the major version.
    if (std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error(path + " is not a .npy file");
    std::uint32_t header_len = 0;
    // Version 1 headers give their length in 2 bytes, later versions in 4.
    if (magic[6] == 1) {
        std::uint16_t len16 = 0;
        in.read(reinterpret_cast<char*>(&len16), 2);
        header_len = len16;
    } else {
        in.read(reinterpret_cast<char*>(&header_len), 4);
    }
    std::string header(header_len, '\0');
    in.read(header.data(), header_len);
    // Only little-endian float32 in C order is accepted; both properties are found by searching
    // the header text, not by parsing it.
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(path + " is not a C-ordered float32 array");
    const auto open = header.find("'shape': (");
    // stoull stops at the first comma, so "(1000, 3)" gives 1000 rows. The column count is not
    // read: every row is taken as three floats.
    const std::size_t rows = std::stoull(header.substr(open + 10));
    std::vector<float> values(rows * 3);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    // A stream that runs out before rows * 3 floats are read is left in a failed state, so a short
    // file is refused instead of being returned partly filled.
    if (!in) throw std::runtime_error(path + " is shorter than its shape");
    return values;
}

// Each coordinate is uniform in [0, 1). A fixed seed gives the same cloud in every run, so
// checksums from different builds can be compared.
std::vector<float> uniform(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> values(n * 3);
    for (float& v : values) v = unit(rng);
    return values;
}

// Runs the job `repeats` times and keeps the fastest wall time; with zero or fewer repeats the job
// never runs and the result is infinity.
double best_ms(int repeats, const std::function<void()>& job) {
    double best = INFINITY;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        job();
        auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    }
    return best;
}

// Splits on commas and drops empty pieces, so "1,,8," gives {"1", "8"}.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Folds each distance's bit pattern, then its index, into one running value in table order. Two
// runs agree only when every distance is bit-identical and every index matches, in the same order.
std::uint64_t checksum(const KnnTables& tables) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < tables.indices.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, tables.distances.data() + i, 4);
        sum = sum * 1000003u + bits;
        sum = sum * 1000003u + static_cast<std::uint32_t>(tables.indices.data()[i]);
    }
    return sum;
}

// The same fold over a table of totals, using only their bit patterns.
std::uint64_t checksum(const platform::Table<float>& totals) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, totals.data() + i, 4);
        sum = sum * 1000003u + bits;
    }
    return sum;
}

// Shared by every kind. points and queries are views over vectors owned by main, which must
// outlive every run_kind call.
struct Settings {
    PointTable points, queries;
    float radius = 0.0f;
    std::size_t k = 16;
    int repeats = 3;
    int decode_repeats = 3;
    std::vector<std::size_t> threads;
    std::set<std::string> only;
    // An empty set means every stage is wanted; wcount does not go through this check.
    bool wants(const std::string& what) const { return only.empty() || only.count(what) > 0; }
};

// Builds, queries and records the kind with variant number `kind`, at the
// default settings, once per worker count.
void run_kind(std::size_t kind, const Settings& s) {
    // The kind's name selects the engine method, and for_index derives the index settings from it
    // and the radius, so every kind is built at its defaults for this radius.
    const std::string name(KIND_NAMES[kind]);
    EngineSettings engine_settings;
    engine_settings.method = name;
    const IndexSettings settings = engine_settings.for_index(s.radius);
    for (std::size_t workers : s.threads) {
        // A fresh pool for each worker count; every build and query below runs inside pool.run and
        // so uses this many workers.
        platform::WorkerPool pool(workers);
        std::optional<AnyIndex> index;
        // The build is always timed, because the queries need the index, even when its line is not
        // printed. Each repeat replaces the index, so the queries use the last build, not the
        // fastest one.
        const double build_ms =
            best_ms(s.repeats, [&] { index.emplace(pool.run([&] { return build_kind(kind, s.points, settings); })); });
        if (s.wants("build")) std::printf("%-7s %2zut build   %10.1f ms\n", name.c_str(), workers, build_ms);
        if (s.wants("find")) {
            std::uint64_t sum = 0;
            const double ms = best_ms(s.repeats, [&] {
                auto tables = pool.run([&] {
                    return find_neighbours(*index, s.queries, s.k, s.radius, 0.0f, false);
                });
                // sum keeps the checksum of the last repeat.
                sum = checksum(tables);
            });
            // Throughput is queries / ms / 1000, in millions per second: 1,000,000 queries in 100
            // ms print 10.00 Mq/s.
            std::printf("%-7s %2zut find    %10.1f ms  %7.2f Mq/s  sum %016llx\n", name.c_str(), workers, ms,
                        s.queries.rows / ms / 1e3, static_cast<unsigned long long>(sum));
        }
        if (s.wants("count")) {
            std::uint64_t sum = 0;
            const double ms = best_ms(s.repeats, [&] {
                auto totals = pool.run(
                    [&] { return count_neighbours(*index, s.queries, s.radius, std::nullopt, false); });
                sum = checksum(totals);
            });
            std::printf("%-7s %2zut count   %10.1f ms  %7.2f Mq/s  sum %016llx\n", name.c_str(), workers, ms,
                        s.queries.rows / ms / 1e3, static_cast<unsigned long long>(sum));
        }
        // This tests only directly instead of calling wants, so an empty --only set skips wcount.
        if (s.only.count("wcount") > 0) {
            std::uint64_t sum = 0;
            const double ms = best_ms(s.repeats, [&] {
                auto totals = pool.run([&] { return count_neighbours(*index, s.queries, s.radius, 2.0f, false); });
                sum = checksum(totals);
            });
            std::printf("%-7s %2zut wcount  %10.1f ms  %7.2f Mq/s  sum %016llx\n", name.c_str(), workers, ms,
                        s.queries.rows / ms / 1e3, static_cast<unsigned long long>(sum));
        }
        // Runs once per kind, at the last worker count listed, on the index built there.
        if (s.wants("record") && workers == s.threads.back()) {
            const AnyIndex& any = *index;
            // A first pass through a counting sink only measures the record, so the buffer is
            // allocated once at exactly that size before the second pass writes into it.
            record::CountingSink counter;
            record::serialize_engine(any, s.radius, engine_settings, counter);
            std::vector<std::byte> bytes(counter.size());
            record::WritingSink writer(bytes);
            record::serialize_engine(any, s.radius, engine_settings, writer);
            // Decoding and validating run on the calling thread, as unpickling does.
            const double decode_ms = best_ms(s.decode_repeats, [&] {
                record::Reader reader(bytes);
                auto decoded = record::deserialize_engine(reader);
                // A record counts as decoded only when it both reads and validates; either failure
                // stops the benchmark with an exception.
                if (!decoded.ok() || !record::validate(decoded.value().index).ok())
                    throw std::runtime_error("record does not decode");
            });
            // The two halves apart: reading alone, then checking a decoded index alone.
            const double read_ms = best_ms(s.decode_repeats, [&] {
                record::Reader reader(bytes);
                if (!record::deserialize_engine(reader).ok()) throw std::runtime_error("record does not decode");
            });
            // One decoded copy is made outside the timing so that validate_ms measures checking
            // alone; every repeat checks that same copy.
            record::Reader reader(bytes);
            auto kept = record::deserialize_engine(reader);
            const double validate_ms = best_ms(s.decode_repeats, [&] {
                if (!record::validate(kept.value().index).ok()) throw std::runtime_error("record does not validate");
            });
            // The speed-up is build time over full decode time: a 500 ms build and a 25 ms decode
            // print 20.0x.
            std::printf("%-7s %2zut decode  %10.1f ms  (%.1fx faster than build, %zu bytes; read %.1f ms, "
                        "validate %.1f ms)\n",
                        name.c_str(), workers, decode_ms, build_ms / decode_ms, bytes.size(), read_ms, validate_ms);
        }
        // Flushing after each worker count shows results while later, slower runs are still going,
        // also when stdout is a pipe.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string points_path, queries_path;
    std::vector<std::string> kinds(KIND_NAMES.begin(), KIND_NAMES.end());
    Settings s;
    // By default the counts are one worker and every available processor; on a one-processor
    // machine both entries are 1, so each kind runs twice.
    s.threads = {1, platform::available_processors()};
    double radius = 0.0;
    bool sort_queries = false;
    // Flags are read in pairs, and a final flag without a value is ignored. A repeated flag
    // replaces its earlier value, except --only, whose values accumulate. --repeats also resets
    // the decode repeats, so --decode-repeats counts only when it comes after --repeats.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--points") points_path = value;
        else if (flag == "--queries") queries_path = value;
        else if (flag == "--radius") radius = std::stod(value);
        else if (flag == "--k") s.k = std::stoul(value);
        else if (flag == "--repeats") s.repeats = s.decode_repeats = std::stoi(value);
        else if (flag == "--decode-repeats") s.decode_repeats = std::stoi(value);
        else if (flag == "--kinds") kinds = split(value);
        else if (flag == "--only") s.only.insert(value);
        else if (flag == "--sort-queries") sort_queries = value == "1";
        else if (flag == "--threads") {
            s.threads.clear();
            for (const auto& t : split(value)) s.threads.push_back(std::stoul(t));
        } else {
            // An unknown flag stops the program before any data is loaded, with exit status 2.
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    // Without files, the program generates a million uniform points and a different million
    // uniform queries; queries stays non-const because sorting may reorder it.
    const std::vector<float> points = points_path.empty() ? uniform(1'000'000, 1) : load_npy(points_path);
    std::vector<float> queries = queries_path.empty() ? uniform(1'000'000, 2) : load_npy(queries_path);
    const std::size_t n = points.size() / 3;
    // A radius of 0 is replaced by one whose sphere holds 32 points on average, for a cloud spread
    // over a unit volume: 32 = n * 4/3 * pi * r^3, so for n = 1,000,000, r = cbrt(32 / 4,188,790)
    // ≈ 0.0197.
    if (radius == 0.0) radius = std::cbrt(32.0 / (static_cast<double>(n) * 4.0 / 3.0 * M_PI));
    if (sort_queries) {
        // Queries in cell order: shows how much of a search's time is waiting for memory.
        std::vector<std::pair<CellKey, Point>> keyed(queries.size() / 3);
        // The cell size is the radius, passed to cell_coordinates as its inverse.
        const float inv = static_cast<float>(1.0 / radius);
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            const Point p{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
            keyed[i] = {cell_coordinates(p, inv), p};
        }
        // Only the cell key orders the queries; queries that share a cell end up in an order
        // std::sort leaves unspecified.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Writes each point's three floats (12 bytes) back over the query array in sorted order.
        for (std::size_t i = 0; i < keyed.size(); ++i) std::memcpy(&queries[3 * i], &keyed[i].second, 12);
    }
    // The radius is computed in double and narrowed once, so the printed r and the float used in
    // the searches may differ in the last digits.
    s.radius = static_cast<float>(radius);
    // Both tables view the vectors' memory directly; they stay valid because the vectors live
    // until main returns.
    s.points = PointTable::contiguous(points.data(), n);
    s.queries = PointTable::contiguous(queries.data(), queries.size() / 3);
    std::printf("N = %zu, Q = %zu, r = %g, k = %zu\n", n, s.queries.rows, radius, s.k);

    for (const std::string& name : kinds) {
        // Unknown kind names are reported and skipped; the exit status stays 0.
        if (auto kind = kind_named(name)) run_kind(*kind, s);
        else std::fprintf(stderr, "unknown kind %s\n", name.c_str());
    }
    return 0;
}
