/*
 * Records which thread iterates GLib's default main context and sends callables to it. run_on_main
 * calls at once on that thread; otherwise it, like post_to_main, moves the callable to the heap
 * inside a one-shot idle source, whose destroy notify deletes it after the single run.
 */
#include "platform/main_loop/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace forklume_lib::platform::main_loop {

namespace {

// A default-constructed id matches no thread, so on_main_thread is false everywhere until
// mark_main_thread runs.
std::atomic<std::thread::id> main_thread_id{};

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    post_to_main(std::move(fn));
}

}  // namespace forklume_lib::platform::main_loop
