// Token cache: lookups and updates on a full cache from 1..N threads, and one save of 1000
// entries. Peers, measured in the same run: the same work on a plain hash map behind one
// std::mutex (no recency, no logging), and nlohmann::json's own indented dump written with
// a plain write (no temporary file, no flush to disk).
//
//   build/bench/bench_cache [--benchmark_filter=...]
#include "platform/kvstore/kvstore.hpp"
#include "platform/log/log.hpp"
#include "services/cache_service.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cs = forklume_lib::services::cache_service;
namespace fl = forklume_lib::platform::log;

namespace {

constexpr int N = 1000;

const std::vector<std::string>& paths() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> v;
        for (int i = 0; i < N; ++i) v.push_back("/home/user/projects/forklume/src/module_" + std::to_string(i % 37) +
                                                "/file_" + std::to_string(i) + ".cpp");
        return v;
    }();
    return p;
}

// The program's own log set-up: info and above, here into a sink that drops the lines.
void quiet_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        fl::Config c;
        c.out = [](std::string_view) {};
        fl::install(std::move(c));
    });
}

cs::CacheState& full_cache() {
    static cs::CacheState* state = [] {
        auto* s = new cs::CacheState(cs::CacheMap(cs::CACHE_CAPACITY));
        for (int i = 0; i < N; ++i) (void)cs::update_cache(paths()[i], 1, i, *s);
        return s;
    }();
    return *state;
}

// One iteration: check one path (a hit), then update it (a replace in the full map).
void BM_CheckThenUpdate(benchmark::State& st) {
    quiet_log();
    auto& cache = full_cache();
    const auto& p = paths();
    std::size_t i = static_cast<std::size_t>(st.thread_index()) * 97;
    for (auto _ : st) {
        const std::string& path = p[i++ % N];
        auto hit = cs::check_cache(path, 1, cache);
        benchmark::DoNotOptimize(hit);
        (void)cs::update_cache(path, 1, 5, cache);
    }
    st.SetItemsProcessed(st.iterations());
}

// The same work on the cache's own map and lock, without the service around it (no log checks).
void BM_MapUnderCacheLock(benchmark::State& st) {
    auto& cache = full_cache();
    const auto& p = paths();
    std::size_t i = static_cast<std::size_t>(st.thread_index()) * 97;
    for (auto _ : st) {
        const std::string& path = p[i++ % N];
        std::optional<std::uint64_t> hit;
        {
            auto map = cache.map.lock();
            const cs::CacheEntry* e = (*map)->get(path);
            if (e && e->modified == 1) hit = e->token_count;
        }
        benchmark::DoNotOptimize(hit);
        cs::CacheEntry entry{path, 1, 5};
        std::string key = path;
        {
            auto map = cache.map.lock();
            (*map)->put(std::move(key), std::move(entry));
        }
    }
    st.SetItemsProcessed(st.iterations());
}

struct PlainCache {
    std::mutex mutex;
    std::unordered_map<std::string, cs::CacheEntry> map;
};

PlainCache& plain_full_cache() {
    static PlainCache* c = [] {
        auto* pc = new PlainCache;
        for (int i = 0; i < N; ++i) pc->map[paths()[i]] = {paths()[i], 1, static_cast<std::uint64_t>(i)};
        return pc;
    }();
    return *c;
}

void BM_Peer_PlainMutexHashMap(benchmark::State& st) {
    auto& cache = plain_full_cache();
    const auto& p = paths();
    std::size_t i = static_cast<std::size_t>(st.thread_index()) * 97;
    for (auto _ : st) {
        const std::string& path = p[i++ % N];
        std::optional<std::uint64_t> hit;
        {
            std::lock_guard lock(cache.mutex);
            auto it = cache.map.find(path);
            if (it != cache.map.end() && it->second.modified == 1) hit = it->second.token_count;
        }
        benchmark::DoNotOptimize(hit);
        cs::CacheEntry entry{path, 1, 5};
        std::string key = path;
        {
            std::lock_guard lock(cache.mutex);
            cache.map.insert_or_assign(std::move(key), std::move(entry));
        }
    }
    st.SetItemsProcessed(st.iterations());
}

const int CORES = static_cast<int>(std::thread::hardware_concurrency());
BENCHMARK(BM_CheckThenUpdate)->Threads(1)->Threads(2)->Threads(4)->Threads(CORES)->UseRealTime();
BENCHMARK(BM_MapUnderCacheLock)->Threads(1)->Threads(2)->Threads(4)->Threads(CORES)->UseRealTime();
BENCHMARK(BM_Peer_PlainMutexHashMap)->Threads(1)->Threads(2)->Threads(4)->Threads(CORES)->UseRealTime();

// Saves into a data folder on tmpfs (/dev/shm), where the flush to disk costs nothing;
// with arg 1 into the system's temporary folder, flush included.
void use_data_home(bool on_disk) {
    const std::filesystem::path base = on_disk ? std::filesystem::temp_directory_path() : "/dev/shm";
    const auto home = base / ("fk-bench-cache-" + std::to_string(::getpid()) + (on_disk ? "-disk" : "-shm"));
    std::filesystem::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
}

void BM_SaveCache1000(benchmark::State& st) {
    quiet_log();
    use_data_home(st.range(0) == 1);
    auto& cache = full_cache();
    for (auto _ : st) {
        auto saved = cs::save_cache(cache);
        if (!saved) st.SkipWithError(saved.error().c_str());
    }
}
BENCHMARK(BM_SaveCache1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Peer_NlohmannDumpAndWrite1000(benchmark::State& st) {
    use_data_home(false);
    const auto file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "peer.dat";
    for (auto _ : st) {
        nlohmann::json value = nlohmann::json::object();
        {
            auto map = full_cache().map.lock();
            (*map)->for_each([&](const std::string& k, const cs::CacheEntry& e) { value[k] = cs::cache_entry_to_json(e); });
        }
        nlohmann::json top = {{"token_cache", std::move(value)}};
        const std::string text = top.dump(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::close(fd);
    }
}
BENCHMARK(BM_Peer_NlohmannDumpAndWrite1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
