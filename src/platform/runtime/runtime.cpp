#include "platform/runtime/runtime.hpp"

#include <thread>

namespace forklume_lib::platform::runtime {

tbb::task_arena& arena() {
    static tbb::task_arena a(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    return a;
}

void spawn(std::function<void()> fn) { arena().enqueue(std::move(fn)); }

void run_in_arena(const std::function<void()>& fn) { arena().execute(fn); }

}  // namespace forklume_lib::platform::runtime
