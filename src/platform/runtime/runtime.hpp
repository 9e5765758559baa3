// The task runtime: one oneTBB arena shared by the process. Commands and the
// cache autosave run as its tasks; a command that fans out (the bulk token count)
// runs its pieces in a tbb::task_group and waits on it, which runs other tasks
// meanwhile, so waiting never starves the pool.
#pragma once

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <functional>

namespace forklume_lib::platform::runtime {

// The processors this process may run on (its affinity mask, which taskset, cgroup cpusets
// and containers narrow), at least 1.
int usable_processors();

// The process-wide arena (created on first use, one slot per usable processor). Asking oneTBB
// for more threads than the process may use would only bring its "TBB Warning: The number of
// workers is currently limited to ..." line to standard error; an arena of one slot still
// runs enqueued tasks on a worker of its own.
tbb::task_arena& arena();

// Starts fn as a task of the arena without waiting for it.
void spawn(std::function<void()> fn);

// Runs fn inside the arena and waits for it (from any thread).
void run_in_arena(const std::function<void()>& fn);

}  // namespace forklume_lib::platform::runtime
