#include "platform/clipboard/clipboard_gtk.hpp"

#include "platform/main_loop/main_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace forklume_lib::platform::clipboard {

namespace {

// What this process offers on the selection, and whether it still owns it.
// Never destroyed: the GTK thread may still run while the process exits.
struct State {
    std::atomic<bool> attached{false};
    std::mutex start_mutex;    // serialises starting the module's own GTK thread
    bool own_thread_running = false;

    std::mutex mutex;          // guards generation and owning
    std::condition_variable changed;
    std::uint64_t generation = 0;  // of the latest text placed
    bool owning = false;           // this process owns the selection with that text
};

State& state() {
    static State* s = new State;
    return *s;
}

std::string no_display_cause() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return "no display could be opened (DISPLAY is not set)";
    return std::string("no display could be opened (DISPLAY=") + display + ")";
}

// The module's own GTK thread: initialises GTK, reports whether that worked, then
// iterates the default main context for the rest of the process.
void own_gtk_thread(std::promise<std::expected<void, std::string>> ready) {
    static bool locale_left_alone = false;
    if (!locale_left_alone) {
        gtk_disable_setlocale();  // the process's locale is not ours to change
        locale_left_alone = true;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(std::unexpected(no_display_cause()));
        return;
    }
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    main_loop::mark_main_thread();  // callers queue to this thread from here on
    ready.set_value({});
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
}

std::expected<void, std::string> ensure_gtk() {
    State& s = state();
    if (s.attached.load()) return {};
    std::lock_guard lock(s.start_mutex);
    if (s.own_thread_running) return {};
    std::promise<std::expected<void, std::string>> ready;
    auto started = ready.get_future();
    std::thread(own_gtk_thread, std::move(ready)).detach();
    auto result = started.get();
    if (result) s.own_thread_running = true;
    return result;
}

// One text on offer; owned by GTK between set_with_data and the clear callback.
struct Offer {
    std::string text;
    std::uint64_t generation = 0;
};

enum TargetInfo : guint { RAW_UTF8 = 1, CONVERTED = 2 };

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
    const auto* offer = static_cast<const Offer*>(user_data);
    const auto* bytes = reinterpret_cast<const guchar*>(offer->text.data());
    const auto length = static_cast<gint>(offer->text.size());
    if (info == RAW_UTF8) {
        // The bytes unchanged (gtk_selection_data_set_text would stop at a NUL byte).
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes, length);
    } else {
        gtk_selection_data_set_text(data, offer->text.data(), length);
    }
}

void release(GtkClipboard*, gpointer user_data) {
    auto* offer = static_cast<Offer*>(user_data);
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (offer->generation == s.generation) {  // not replaced by a text of ours
            s.owning = false;
            s.changed.notify_all();
        }
    }
    delete offer;
}

// On the GTK thread: takes the CLIPBOARD selection with the text.
std::expected<void, std::string> place(std::string text) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::unexpected(std::string("no display is open"));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);

    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("UTF8_STRING"), 0, RAW_UTF8);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/plain;charset=utf-8"), 0, RAW_UTF8);
    gtk_target_list_add_text_targets(list, CONVERTED);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);

    auto* offer = new Offer{std::move(text), 0};
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        offer->generation = ++s.generation;
    }
    const gboolean owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide,
                                                       release, offer);
    gtk_target_table_free(targets, count);
    if (!owned) {
        delete offer;  // GTK took no reference to it
        return std::unexpected(std::string("could not take ownership of the CLIPBOARD selection"));
    }
    std::lock_guard lock(s.mutex);
    if (offer->generation == s.generation) s.owning = true;
    return {};
}

void attach() {
    main_loop::mark_main_thread();
    state().attached.store(true);
}

std::expected<void, std::string> open() { return ensure_gtk(); }

std::expected<void, std::string> set_text(std::string text) {
    return main_loop::call_on_main([t = std::move(text)]() mutable { return place(std::move(t)); });
}

bool serve_until_taken(std::chrono::milliseconds max) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, max, [&] { return !s.owning; });
}

constexpr Backend GTK_BACKEND{open, set_text, serve_until_taken, attach};

}  // namespace

const Backend& gtk_backend() { return GTK_BACKEND; }

}  // namespace forklume_lib::platform::clipboard
