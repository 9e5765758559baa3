// Single-thread throughput of our o200k_base encoder beside the npm encoders `tiktoken`
// (the reference, WASM) and `gpt-tokenizer`, on the same corpora in the same run:
//   code     source files found on this machine (C headers, Python, JavaScript, ...), >= 50 MB
//   unicode  translated messages of many scripts from the installed gettext catalogs
// Usage: bench_bpe [--code-mb N] [--unicode-mb N] [--rounds N] [--peers 0|1]   (peers need node and `npm ci`)
#include "../tests/platform/bpe_corpus.hpp"
#include "platform/bpe/bpe.hpp"

#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace bpe = forklume_lib::platform::bpe;
namespace corpus = forklume_test::corpus;

namespace {

// Run holds one corpus's timings from run_ours. report divides the corpus megabytes by each time
// to print MB/s, so 50 MB with a best round of 0.5 s prints 100 MB/s.
struct Run {
    // This is overwritten each round, so it holds the last round's token sum.
    std::uint64_t tokens = 0;
    double cold = 0;  // the first round
    double best = 0;  // the best round
    double best_cpu = 0;  // the best round's processor time
};

// This measures processor time of the calling thread only, so run_ours reads it inside the worker
// thread that does the counting.
double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // For example, 2 s and 500,000,000 ns give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round runs on a fresh thread, so every round starts with an empty piece cache.
Run run_ours(const std::vector<corpus::Text>& texts, int rounds) {
    Run r;
    // The encoder is built before any round starts, so its construction is not part of the timed
    // work.
    const bpe::Encoder enc = bpe::o200k_base().value();
    for (int k = 0; k < rounds; ++k) {
        // join() runs before the next round starts, so rounds never overlap, and k, r and enc
        // outlive the lambda that captures them by reference.
        std::thread([&] {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_seconds();
            std::uint64_t tokens = 0;
            for (const auto& t : texts) tokens += enc.count(t.text);
            const double s = seconds_since(t0);
            const double c = thread_cpu_seconds() - c0;
            r.tokens = tokens;
            // The first round seeds cold, best and best_cpu, so the later std::min calls compare
            // against measured times rather than zero.
            if (k == 0) r.cold = s, r.best = s, r.best_cpu = c;
            r.best = std::min(r.best, s);
            // This minimum is kept apart from best, so best_cpu may come from a different round
            // than best.
            r.best_cpu = std::min(r.best_cpu, c);
        }).join();
    }
    return r;
}

std::size_t write_records(const std::vector<corpus::Text>& texts, const std::filesystem::path& file) {
    std::ofstream f(file, std::ios::binary);
    std::size_t bytes = 0;
    for (const auto& t : texts) {
        // Each record is a 4-byte length in host byte order followed by the text bytes. This is
        // the file that run_peers passes to bpe_peers.mjs.
        const auto len = static_cast<std::uint32_t>(t.text.size());
        f.write(reinterpret_cast<const char*>(&len), 4);
        f.write(t.text.data(), len);
        bytes += len;
    }
    // The count leaves out the 4-byte prefixes, so MB/s is over text bytes alone.
    return bytes;
}

// peer name -> (tokens, best seconds)
std::map<std::string, std::pair<std::uint64_t, double>> run_peers(const std::filesystem::path& file, int rounds) {
    // The arguments are the round count and the records file. Each output line is read below.
    const std::string cmd = "node " + std::string(FORKLUME_SOURCE_DIR) + "/bench/bpe_peers.mjs " +
                            std::to_string(rounds) + " " + file.string();
    std::map<std::string, std::pair<std::uint64_t, double>> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // If popen fails, the map comes back empty and report prints no peer rows.
    if (!p) return out;
    char line[256];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name;
        std::uint64_t tokens;
        double secs;
        // Lines that do not parse as a name, a token count and seconds are skipped. A repeated
        // name keeps its last line.
        if (in >> name >> tokens >> secs) out[name] = {tokens, secs};
    }
    ::pclose(p);
    return out;
}

// main sets this from --peers. When it is false, report still writes the records file but prints
// only its own row.
bool g_peers = true;

void report(const char* label, const std::vector<corpus::Text>& texts, int rounds, const std::filesystem::path& dir) {
    const auto file = dir / (std::string(label) + ".records");
    const std::size_t bytes = write_records(texts, file);
    const double mb = static_cast<double>(bytes) / 1e6;
    const Run ours = run_ours(texts, rounds);
    std::printf("\n%s corpus: %zu texts, %.1f MB\n", label, texts.size(), mb);
    std::printf("  %-14s %12llu tokens  %8.1f MB/s (first round %.1f MB/s, processor time %.1f MB/s)\n",
                "forklume", (unsigned long long)ours.tokens, mb / ours.best, mb / ours.cold, mb / ours.best_cpu);
    if (!g_peers) return;
    for (const auto& [name, result] : run_peers(file, rounds)) {
        const auto [tokens, secs] = result;
        // The ratio is peer seconds over our best, so a peer at 2.0 s against our 0.5 s prints
        // 4.00x.
        std::printf("  %-14s %12llu tokens  %8.1f MB/s   forklume / %s = %.2fx%s\n", name.c_str(),
                    (unsigned long long)tokens, mb / secs, name.c_str(), secs / ours.best,
                    tokens == ours.tokens ? "" : "  (token total differs)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t code_mb = 56, unicode_mb = 24;
    int rounds = 3;
    // Arguments are read in pairs. A trailing flag without a value is ignored, and unknown flags
    // are skipped along with their value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--code-mb") code_mb = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--unicode-mb") unicode_mb = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--peers") g_peers = std::atoi(argv[i + 1]) != 0;
    }
    // The folder name includes the process id, so parallel runs do not share record files. It is
    // removed at the end.
    const auto dir = std::filesystem::temp_directory_path() / ("fk_bench_bpe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto t0 = std::chrono::steady_clock::now();
    (void)bpe::o200k_base();
    std::printf("vocabulary table built in %.1f ms\n", seconds_since(t0) * 1e3);
    // The shift turns MiB into bytes: 56 << 20 is 58,720,256. The printed MB uses 1e6, though.
    report("code", corpus::code_files(code_mb << 20, FORKLUME_SOURCE_DIR), rounds, dir);
    report("unicode", corpus::translated_messages(unicode_mb << 20), rounds, dir);
    std::filesystem::remove_all(dir);
}
