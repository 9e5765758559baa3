#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace runtime = forklume_lib::platform::runtime;

namespace {

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// In a fresh process limited to the first `count` allowed processors, as taskset does: oneTBB
// is first used outside the arena (as the tests and the program's helpers may), then the
// arena runs a parallel loop and an enqueued task. Answers what went wrong, or "".
std::string run_limited_to(std::size_t count) {
    const auto cpus = allowed_cpus();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return "cannot set the affinity";

    std::FILE* captured = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(captured), 2);
    std::atomic<int> sum{0};
    tbb::parallel_for(0, 100, [&](int i) { sum += i; });
    runtime::run_in_arena([&] { tbb::parallel_for(0, 100, [&](int i) { sum += i; }); });
    std::atomic<bool> ran{false};
    runtime::spawn([&] { ran = true; });
    for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fflush(stderr);
    ::dup2(saved, 2);

    std::string err;
    std::rewind(captured);
    for (int c; (c = std::fgetc(captured)) != EOF;) err += static_cast<char>(c);
    if (!err.empty()) return "standard error: " + err;
    if (runtime::usable_processors() != static_cast<int>(count)) return "usable_processors() is wrong";
    if (sum != 2 * 4950 || !ran) return "the tasks did not all run";
    return "";
}

}  // namespace

// Under a processor limit the runtime asks for no more threads than the process may use, so
// oneTBB prints nothing, and tasks still run with a single processor.
TEST(RuntimeDeathTest, SizedByTheProcessorsTheProcessMayUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::size_t count : {1u, 2u}) {
        if (allowed_cpus().size() < count) continue;
        SCOPED_TRACE(count);
        EXPECT_EXIT(
            {
                const std::string outcome = run_limited_to(count);
                if (!outcome.empty()) std::fprintf(stderr, "%s\n", outcome.c_str());
                std::_Exit(outcome.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(Runtime, UsableProcessorsFollowTheAffinityMask) {
    EXPECT_EQ(runtime::usable_processors(), static_cast<int>(allowed_cpus().size()));
}
