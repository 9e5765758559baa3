// The one way to run code on the GTK thread: the thread that iterates GLib's default main
// context, where every GTK and WebKit call of the process is made. The GTK shell marks its
// main thread; without a shell, the clipboard marks the GTK thread it starts for itself.
//
// The choice is made by thread, not by context ownership: g_main_context_invoke would run
// the code on any thread that happens to acquire an idle context (before the loop runs, or
// between two of its iterations).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace forklume_lib::platform::main_loop {

// Records the calling thread as the one that iterates the default main context.
void mark_main_thread();
// Whether the calling thread is the marked one.
bool on_main_thread();

// Queues fn to the default main context, even from the marked thread (it then runs after
// the current callback returns). Safe from any thread.
void post_to_main(std::function<void()> fn);

// Runs fn on the marked thread: at once when called there, else queued. Safe from any thread.
void run_on_main(std::function<void()> fn);

// Runs f on the marked thread and waits for its result: at once when called there (also
// before its loop runs, when nothing else would serve the call), else queued and awaited.
template <class F>
auto call_on_main(F f) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (on_main_thread()) return f();
    auto result = std::make_shared<std::promise<Result>>();
    auto future = result->get_future();
    post_to_main([f = std::move(f), result]() mutable {
        if constexpr (std::is_void_v<Result>) {
            f();
            result->set_value();
        } else {
            result->set_value(f());
        }
    });
    return future.get();
}

}  // namespace forklume_lib::platform::main_loop
