// bench_export DIR [SERVE_MS]: times the export of every file under DIR with the tree
// option "include" (the command's own scan included): to the text, then until another
// program (xclip) has read the whole text from the clipboard. With FORKLUME_BENCH_COUNT
// set it also times one bulk token count of the same files. Prints key=value lines.
#include "platform/clipboard/clipboard.hpp"
#include "services/file_service.hpp"
#include "services/tree_service.hpp"

#include "services/cache_service.hpp"
#include "services/token_service.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fsvc = forklume_lib::services::file_service;
using forklume_lib::domain::FileTreeNode;

namespace {

void collect_files(const std::vector<FileTreeNode>& nodes, std::vector<std::string>& out) {
    for (const auto& node : nodes) {
        if (!node.is_directory) out.push_back(node.path);
        if (node.children) collect_files(*node.children, out);
    }
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One bulk count of the same files, as the page's command does it (binary tests, cache,
// counting spread over the runtime's threads, the save), with an empty cache whose store
// file goes to a folder of its own. Answers the tokens.
std::uint64_t count_tokens(const std::vector<std::string>& files) {
    namespace cs = forklume_lib::services::cache_service;
    const std::string data = "/tmp/fk-bench-export-data-" + std::to_string(::getpid());
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    cs::CacheState cache(cs::CacheMap(cs::CACHE_CAPACITY));
    const auto counts = forklume_lib::services::token_service::calculate_tokens_for_files(files, cache);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    std::uint64_t total = 0;
    if (counts)
        for (const auto& [path, n] : *counts) total += n;
    return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_export DIR [SERVE_MS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto serve = std::chrono::milliseconds(argc > 2 ? std::atol(argv[2]) : 0);

    auto tree = forklume_lib::services::tree_service::get_file_tree(dir, false);
    if (!tree) {
        std::fprintf(stderr, "%s\n", tree.error().c_str());
        return 1;
    }
    std::vector<std::string> files;
    collect_files(*tree, files);
    tree->clear();

    // In the program GTK is up before any export: start it here before the clock too.
    if (std::getenv("DISPLAY") != nullptr) {
        if (auto opened = forklume_lib::platform::clipboard::Clipboard::open(); !opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            return 1;
        }
    }

    std::printf("peak_rss_before_kib=%ld\n", peak_rss_kib());  // after the scan that listed the files
    const auto start = std::chrono::steady_clock::now();
    auto text = fsvc::build_export_text(dir, files, "include");
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        return 1;
    }
    const double to_text = seconds_since(start);
    const std::size_t size = text->size();
    std::printf("files=%zu\ntext_bytes=%zu\nto_text_seconds=%.4f\npeak_rss_text_kib=%ld\n", files.size(), size,
                to_text, peak_rss_kib());
    std::fflush(stdout);

    if (std::getenv("DISPLAY") != nullptr) {
        const auto copy_start = std::chrono::steady_clock::now();
        if (auto copied = fsvc::copy_to_clipboard(std::move(*text)); !copied) {
            std::fprintf(stderr, "%s\n", copied.error().c_str());
            return 1;
        }
        FILE* xclip = ::popen("xclip -o -selection clipboard", "r");
        std::size_t read = 0;
        static char buffer[1 << 16];
        for (std::size_t n; xclip != nullptr && (n = std::fread(buffer, 1, sizeof buffer, xclip)) > 0;) read += n;
        if (xclip != nullptr) ::pclose(xclip);
        std::printf("to_xclip_seconds=%.4f\nxclip_bytes=%zu\n", to_text + seconds_since(copy_start), read);
        if (read != size) std::fprintf(stderr, "xclip read %zu bytes of %zu\n", read, size);
        forklume_lib::platform::clipboard::serve_until_taken(serve);
    }
    std::printf("peak_rss_kib=%ld\n", peak_rss_kib());  // export, copy and one paste
    if (std::getenv("FORKLUME_BENCH_COUNT") != nullptr) {
        (void)forklume_lib::services::token_service::build_tokenizer();  // tables built before the clock starts
        const auto count_start = std::chrono::steady_clock::now();
        const std::uint64_t tokens = count_tokens(files);
        std::printf("tokens=%llu\ncount_seconds=%.4f\n", static_cast<unsigned long long>(tokens),
                    seconds_since(count_start));
    }
    return 0;
}
