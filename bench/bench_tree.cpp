// Tree scan benchmark: get_file_tree plus its JSON reply, beside `rg --files -j1`
// with the same ignore rules, on one folder, runs interleaved, medians compared.
// Then the heap held by the tree (and by its JSON text) per entry for each
// top-level subfolder and for the whole folder, to show that memory grows linearly.
//
// usage: bench_tree FOLDER [RUNS]      (bench/tree.sh builds a 100,000-entry FOLDER)
#include "domain/file_tree_node.hpp"
#include "services/file_service.hpp"
#include "services/tree_service.hpp"

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ts = forklume_lib::services::tree_service;
namespace fsvc = forklume_lib::services::file_service;
using forklume_lib::domain::FileTreeNode;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::size_t count_files(const std::vector<FileTreeNode>& nodes) {
    std::size_t n = 0;
    for (const auto& c : nodes) n += c.children ? count_files(*c.children) : (c.is_directory ? 0 : 1);
    return n;
}

std::size_t count_nodes(const std::vector<FileTreeNode>& nodes) {
    std::size_t n = nodes.size();
    for (const auto& c : nodes)
        if (c.children) n += count_nodes(*c.children);
    return n;
}

// Our side: the scan and the reply text, as the command answers it.
std::size_t run_ours(const std::string& dir, std::size_t& files) {
    auto tree = ts::get_file_tree(dir, false);
    if (!tree) {
        fmt::print(stderr, "get_file_tree: {}\n", tree.error());
        std::exit(1);
    }
    const std::string json = forklume_lib::domain::file_tree_node::to_json_text(*tree);
    files = tree->front().children ? count_files(*tree->front().children) : 0;
    return json.size();
}

// The peer: rg lists the files to a pipe that we drain, as we build our reply in memory.
std::size_t run_rg(const std::string& dir, const std::string& ignore_file, std::size_t& lines) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<std::string> args{"rg", "--files", "-j1", "--hidden", "--no-ignore", "--no-config",
                                  "--ignore-file", ignore_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "rg", &fa, nullptr, argv.data(), environ) != 0) {
        fmt::print(stderr, "cannot run rg\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string all;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status;
    ::waitpid(pid, &status, 0);
    lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    return all.size();
}

std::size_t heap_in_use() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: bench_tree FOLDER [RUNS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;

    // The same rules for rg: the folder's .gitignore, then the built-in patterns.
    const std::string ignore_file = std::filesystem::temp_directory_path() / "forklume-bench-tree.ignore";
    {
        std::ofstream f(ignore_file, std::ios::binary);
        std::ifstream g(dir + "/.gitignore", std::ios::binary);
        std::stringstream ss;
        ss << g.rdbuf();
        std::string own = ss.str();
        if (!own.empty() && own.back() != '\n') own += '\n';
        f << own << fsvc::DEFAULT_IGNORE_PATTERNS;
    }

    std::size_t our_files = 0, rg_files = 0, json_bytes = 0, rg_bytes = 0;
    run_ours(dir, our_files);  // warm the caches for both
    run_rg(dir, ignore_file, rg_files);
    std::vector<double> ours, rg;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        json_bytes = run_ours(dir, our_files);
        ours.push_back(seconds_since(t0));
        t0 = Clock::now();
        rg_bytes = run_rg(dir, ignore_file, rg_files);
        rg.push_back(seconds_since(t0));
    }
    auto all = ts::get_file_tree(dir, false);
    const std::size_t nodes = all && all->front().children ? count_nodes(*all->front().children) : 0;
    all = {};
    const double o = median(ours), r = median(rg);
    fmt::print("folder {}: {} nodes kept, {} files (rg lists {}), JSON reply {} bytes, rg output {} bytes\n", dir,
               nodes, our_files, rg_files, json_bytes, rg_bytes);
    fmt::print("get_file_tree + JSON: median {:.1f} ms of {} runs\n", o * 1e3, runs);
    fmt::print("rg --files -j1:       median {:.1f} ms of {} runs\n", r * 1e3, runs);
    fmt::print("ratio (ours / rg):    {:.2f}\n", o / r);

    // Memory: live heap of the held tree, and of tree plus reply text, per node.
    fmt::print("\nmemory held per subfolder (tree; tree + JSON text):\n");
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink()) dirs.push_back(e.path().string());
    std::sort(dirs.begin(), dirs.end());
    dirs.push_back(dir);
    for (const auto& d : dirs) {
        ::malloc_trim(0);
        const std::size_t before = heap_in_use();
        auto tree = ts::get_file_tree(d, false);
        if (!tree) continue;
        const std::size_t with_tree = heap_in_use();
        const std::string json = forklume_lib::domain::file_tree_node::to_json_text(*tree);
        const std::size_t with_json = heap_in_use();
        const std::size_t n = tree->front().children ? count_nodes(*tree->front().children) : 0;
        if (n == 0) continue;
        fmt::print("  {:>8} nodes  {:>10} B tree ({:>5.0f} B/node)  {:>10} B with JSON ({:>5.0f} B/node)  {}\n", n,
                   with_tree - before, double(with_tree - before) / n, with_json - before,
                   double(with_json - before) / n, d);
    }
    return 0;
}
