/*
 * Sizes and holds the process-wide oneTBB arena. usable_processors counts the affinity mask; arena
 * builds a function-local static on first call; spawn enqueues into it without waiting and
 * run_in_arena executes in it and blocks.
 */
#include "platform/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace forklume_lib::platform::runtime {

int usable_processors() {
    // The mask may be larger than cpu_set_t on machines with very many processors: grow it.
    for (std::size_t count = CPU_SETSIZE; count <= (1u << 20); count *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(count);
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        CPU_ZERO_S(size, set);
        const int got = ::sched_getaffinity(0, size, set);
        const int n = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) return std::max(1, n);
        if (errno != EINVAL) break;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

tbb::task_arena& arena() {
    static tbb::task_arena a(usable_processors());
    return a;
}

void spawn(std::function<void()> fn) { arena().enqueue(std::move(fn)); }

void run_in_arena(const std::function<void()>& fn) { arena().execute(fn); }

}  // namespace forklume_lib::platform::runtime
