// The bulk count calculate_tokens_for_files on this machine's files:
//   scaling   the code corpus (>= 50 MB of source files) counted with 1, 2, 4, ... worker
//             threads, each time with an empty cache; speed-up against one thread, beside
//             the ceiling: the encoder alone over the same texts in memory, same threads
//   5000      a call over 5,000 small files, cold and then with a warm cache, beside the
//             npm `tiktoken` reading and encoding the same files on one thread
// Usage: bench_token_service [--code-mb N] [--rounds N] [--threads N]
//   (--threads N: that scaling row alone; the npm peers need node and `npm ci`)
#include "../tests/platform/bpe_corpus.hpp"
#include "services/cache_service.hpp"
#include "services/token_service.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ts = forklume_lib::services::token_service;
namespace cs = forklume_lib::services::cache_service;
namespace corpus = forklume_test::corpus;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<cs::CacheState> empty_cache() {
    return std::make_shared<cs::CacheState>(cs::CacheMap(cs::CACHE_CAPACITY));
}

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Best time of one bulk call over paths, each round with a fresh empty cache; busy is the
// processor time of that round over its wall time (the cores the call really had).
double bulk_seconds(const std::vector<std::string>& paths, int rounds, std::uint64_t& tokens, double& busy) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto cache = empty_cache();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        const auto counts = ts::calculate_tokens_for_files(paths, *cache);
        const double s = seconds_since(t0);
        if (s < best) best = s, busy = (process_cpu_seconds() - c0) / s;
        tokens = 0;
        for (const auto& [p, n] : counts.value()) tokens += n;
    }
    return best;
}

// The peer that shows how far the machine lets one process scale at this moment: the
// encoder alone over the same texts already in memory, one task per text (no files, no
// cache, no service), best of rounds, each round on fresh threads' caches as far as the
// runtime allows.
double ceiling_seconds(const std::vector<corpus::Text>& texts, int rounds, double& busy) {
    const auto encoder = ts::build_tokenizer().value();
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        std::atomic<std::uint64_t> total{0};
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_seconds();
        tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) { total += encoder.count(texts[i].text); });
        const double s = seconds_since(t0);
        if (s < best) best = s, busy = (process_cpu_seconds() - c0) / s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t code_mb = 56;
    int rounds = 3;
    unsigned only_threads = 0;  // --threads N: the scaling row of N threads alone, nothing else
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--code-mb") code_mb = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--threads") only_threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    const auto dir = fs::temp_directory_path() / ("fk_bench_tokens_" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);  // where the bulk count saves its cache

    // Scaling over cores, on the corpus files where they lie (read once first, so that
    // every run reads from the page cache).
    std::vector<std::string> paths;
    std::size_t bytes = 0;
    const auto texts = corpus::code_files(code_mb << 20, FORKLUME_SOURCE_DIR);
    for (const auto& t : texts) {
        bytes += t.text.size();
        paths.push_back(t.origin);
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("bulk count of %zu files, %.1f MB, on %u cores\n", paths.size(), mb, cores);
    double one = 0, ceiling_one = 0;
    for (unsigned threads = only_threads ? only_threads : 1;; threads = std::min(threads * 2, cores)) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::uint64_t tokens = 0;
        double busy = 0;
        const double s = bulk_seconds(paths, rounds, tokens, busy);
        double ceiling_busy = 0;
        const double c = ceiling_seconds(texts, rounds, ceiling_busy);
        if (threads == 1) one = s, ceiling_one = c;
        std::printf("  %2u threads: %7.3f s  %7.1f MB/s  speed-up %.2f (%.2f x threads)  cores busy %.1f  %llu tokens\n"
                    "              ceiling: %7.3f s  speed-up %.2f  cores busy %.1f;  call / ceiling %.2f\n",
                    threads, s, mb / s, one / s, one / s / threads, busy, static_cast<unsigned long long>(tokens), c,
                    ceiling_one / c, ceiling_busy, s / c);
        if (threads == cores || only_threads) break;
    }
    if (only_threads) {
        fs::remove_all(dir);
        return 0;
    }

    // 5,000 small files: a cold call, then the same call again (the cache keeps 1,000 entries,
    // so a warm call over 5,000 distinct files is answered mostly by counting), then a warm
    // call over the 1,000 most recently counted files (all from the cache).
    std::vector<std::string> small;
    {
        std::ofstream records(dir / "small.records", std::ios::binary);
        std::size_t i = 0;
        for (const auto& p : paths) {
            if (small.size() == 5000) break;
            const std::string text = corpus::read_file(p);
            if (text.size() > 16384) continue;
            const auto file = dir / "small" / (std::to_string(i++) + ".txt");
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
            small.push_back(file.string());
            const auto len = static_cast<std::uint32_t>(text.size());
            records.write(reinterpret_cast<const char*>(&len), 4);
            records << text;
        }
    }
    {
        auto cache = empty_cache();
        auto t0 = std::chrono::steady_clock::now();
        (void)ts::calculate_tokens_for_files(small, *cache);
        const double cold = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        (void)ts::calculate_tokens_for_files(small, *cache);
        const double again = seconds_since(t0);
        const std::vector<std::string> last(small.end() - 1000, small.end());
        (void)ts::calculate_tokens_for_files(last, *cache);
        t0 = std::chrono::steady_clock::now();
        (void)ts::calculate_tokens_for_files(last, *cache);
        const double warm = seconds_since(t0);
        std::printf("\n5,000-file bulk call: cold %.3f s, again %.3f s; 1,000 files all cached: %.3f s\n", cold, again,
                    warm);
        // The peer: tiktoken on one thread over the same texts (already in memory, no file reads).
        const std::string cmd = "node " + std::string(FORKLUME_SOURCE_DIR) + "/bench/bpe_peers.mjs 1 " +
                                (dir / "small.records").string();
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p)) {
                char name[64];
                unsigned long long tokens;
                double secs;
                if (std::sscanf(line, "%63s %llu %lf", name, &tokens, &secs) == 3)
                    std::printf("  %-14s %.3f s for the same 5,000 texts on one thread: cold call is %.1fx faster\n",
                                name, secs, secs / cold);
            }
            ::pclose(p);
        }
    }
    fs::remove_all(dir);
}
