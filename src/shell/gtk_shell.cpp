/*
 * Runs the GTK and WebKit front end on the calling thread until its last window closes. run_shell
 * marks that thread as main and builds a Shell owning the context, the plug-in services, one web
 * context, the page server and the windows. It registers the plug-ins, opens one window per
 * configured entry and runs the optional setup hook before gtk_main. Each view navigates only to
 * the program's own origin, reloads its page after its web process ends, and drops its event
 * subscriptions on each new page and on destruction. The process ends through end_process, which
 * saves the stores and exits without running destructors.
 */
#include "shell/gtk_shell.hpp"

#include "platform/clipboard/clipboard_gtk.hpp"
#include "platform/log/log.hpp"
#include "shell/events.hpp"
#include "shell/glib_util.hpp"
#include "shell/page_scripts.hpp"
#include "shell/page_server.hpp"
#include "shell/rules.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace forklume_lib::shell {

namespace {

constexpr std::string_view TARGET = "forklume_lib::shell";

// std::_Exit runs no atexit handlers or static destructors, so the stores are saved and both
// streams flushed first.
[[noreturn]] void end_process(int status) {
    save_stores_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers of the task runtime may still run; nothing of ours must run after this.
    std::_Exit(status);
}

// Only the exact value "1" enables automation; any other value leaves it off.
bool automation_switched_on() {
    const char* value = std::getenv("FORKLUME_AUTOMATION");
    return value && std::string_view(value) == "1";
}

// Removes every variable by which WebKit opens an inspector port: WEBKIT_INSPECTOR_SERVER
// (the remote inspector, which WebKitWebDriver reaches the program through) and
// WEBKIT_INSPECTOR_HTTP_SERVER (the inspector served to any browser), and whatever else
// bears the prefix.
void clear_inspector_variables() {
    // Names are collected first and unset afterwards, because unsetenv changes environ while it is
    // being walked.
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        // The variable's name is the text before the first '='.
        if (variable.starts_with("WEBKIT_INSPECTOR")) names.emplace_back(variable.substr(0, variable.find('=')));
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

using BytesPtr = GOwner<GBytes, g_bytes_ref, g_bytes_unref>;
using UserScriptPtr = GOwner<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;
using ApplicationInfoPtr = GOwner<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref>;

struct ShellWindow {
    std::string label;
    std::string url;  // the page it shows
    GObjectPtr<GtkWidget> window;  // both reset when the window is destroyed
    GObjectPtr<WebKitWebView> view;
};

// Signal handlers receive raw pointers to this object and its fields, so it must stay at one
// address while windows exist.
struct Shell {
    ShellContext context;
    ShellAssembly assembly;
    bool automation = false;
    GObjectPtr<WebKitWebContext> web_context;
    std::shared_ptr<EventHub> events = std::make_shared<EventHub>();
    ShellServices services;
    std::unique_ptr<PageServer> server;
    std::vector<ShellWindow> windows;
    // Windows not yet destroyed; when the count reaches zero the main loop is quit.
    int open_windows = 0;

    // Prefers a live window labelled "main", then the first entry if it is still alive, else
    // nullptr.
    GtkWindow* main_window() const {
        for (const auto& w : windows) {
            if (w.window && w.label == "main") return GTK_WINDOW(w.window.get());
        }
        return windows.empty() || !windows.front().window ? nullptr : GTK_WINDOW(windows.front().window.get());
    }
    WebKitWebView* main_view() const {
        for (const auto& w : windows) {
            if (w.view && w.label == "main") return w.view.get();
        }
        // Falls back to the first entry's view, which is null once that window has been destroyed.
        return windows.empty() ? nullptr : windows.front().view.get();
    }
};

// Only our own origin (in a development build also the development server's) is shown in
// our views; any other address is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // data points at shell.context.dev_origin, as connected in create_window.
    const std::string& dev_origin = *static_cast<const std::string*>(data);
    // Decisions other than navigation and new-window requests, such as responses, get WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New-window requests are refused even for our own origin; only same-view navigation to it is
    // allowed.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_own_origin_uri(uri, dev_origin)) {
        webkit_policy_decision_use(decision);
    } else {
        platform::log::warn(TARGET, "Refused navigation to {}", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// A web process that ends (a crash, its memory limit) leaves the view blank and frozen: the
// page is loaded again in a new one. The core (its state, the watcher, the stores) carries on.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                             : "was terminated";
    for (const auto& w : shell->windows) {
        if (w.view.get() != view) continue;
        platform::log::error(TARGET, "The web process of window {} {}; loading the page again", w.label, why);
        // The old page's subscriptions are dropped before the reload, since the new page
        // subscribes anew.
        shell->events->forget_view(view);
        webkit_web_view_load_uri(view, w.url.c_str());
    }
}

GObjectPtr<GdkPixbuf> icon_pixbuf(const ShellContext& context) {
    // The pixel buffer must hold exactly width × height × 4 bytes: a 32×32 icon needs 4096.
    // Anything else yields no icon.
    if (context.icon_width <= 0 || context.icon_height <= 0 ||
        context.icon_rgba.size() != static_cast<std::size_t>(context.icon_width * context.icon_height * 4))
        return {};
    const BytesPtr bytes(g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size()));
    // RGB with alpha, 8 bits per sample, rows width × 4 bytes apart. The pixbuf takes its own
    // reference to the bytes, so the local one can go.
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                                           context.icon_height, context.icon_width * 4));
}

GObjectPtr<WebKitUserContentManager> page_scripts_for(const ShellAssembly& assembly) {
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    auto add = [&](std::string_view source) {
        const std::string text(source);
        // Each script goes into the top frame at document start; the manager keeps its own
        // reference, and the local one is dropped here.
        const UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(manager.get(), script.get());
    };
    const auto has = [&](std::string_view name) {
        return std::find(assembly.plugins.begin(), assembly.plugins.end(), name) != assembly.plugins.end();
    };
    // Page scripts are added only for the opener and dialog plug-ins, and only when the assembly
    // lists them.
    if (has("opener")) add(opener_page_script());
    if (has("dialog")) add(dialog_page_script());
    return manager;
}

void create_window(Shell& shell, const config::WindowConfig& config) {
    // GTK keeps a toplevel window alive until it is destroyed, and the window its view; the
    // entry holds a reference of its own to each until then.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    if (const auto icon = icon_pixbuf(shell.context)) gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    const auto scripts = page_scripts_for(shell.assembly);
    // The view receives the shared web context, so the page server registered on it serves this
    // view too.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context.get(),
                                              "user-content-manager", scripts.get(), "is-controlled-by-automation",
                                              shell.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer extras stay off, so the view offers no inspector.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // Passes a pointer into shell.context, which stays valid while the Shell stays where it is.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell.context.dev_origin);
    // The page's own close (window.close(), or a WebDriver session closing it) closes the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    // A new page drops the subscriptions of the page it replaces.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         // A committed load means a new page has replaced the old one in this
                         // view.
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->events->forget_view(v);
                     }),
                     &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    // The server learns the view and its label before any page is loaded into it.
    shell.server->add_view(view, config.label);
    const std::string url = page_url(config.url, shell.context.dev_origin);
    shell.windows.push_back(
        ShellWindow{config.label, url, GObjectPtr<GtkWidget>::ref(window), GObjectPtr<WebKitWebView>::ref(view)});
    ++shell.open_windows;
    // The entry is cleared but stays in the vector, so main_window and main_view skip it
    // afterwards.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* shell = static_cast<Shell*>(data);
                         for (auto& entry : shell->windows) {
                             if (entry.window.get() != w) continue;
                             // Subscriptions and the server's registration are dropped before the
                             // references, while the view pointer is still held.
                             shell->events->forget_view(entry.view.get());
                             shell->server->remove_view(entry.view.get());
                             entry.window.reset();
                             entry.view.reset();
                         }
                         // The last window closing ends gtk_main in run_shell.
                         if (--shell->open_windows == 0) gtk_main_quit();
                     }),
                     &shell);

    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

// WebKitWebDriver: name the browser "forklume" and hand the session our main view.
void allow_automation(Shell& shell) {
    // Automation is allowed on the web context before any window exists; the handler below serves
    // each new session.
    webkit_web_context_set_automation_allowed(shell.web_context.get(), TRUE);
    g_signal_connect(shell.web_context.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* shell = static_cast<Shell*>(data);
                         // The session takes its own reference to the info; this one is dropped
                         // when the lambda ends.
                         const ApplicationInfoPtr info(webkit_application_info_new());
                         webkit_application_info_set_name(info.get(), "forklume");
                         webkit_automation_session_set_application_info(session, info.get());
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                              // Every view a session asks for is the main view,
                                              // which may be null once it has been destroyed.
                                              return static_cast<Shell*>(d)->main_view();
                                          }),
                                          shell);
                     }),
                     &shell);
}

void register_plugins(Shell& shell) {
    // The event hub and the app plug-in are always registered; the rest only when the assembly
    // names them.
    shell.server->add_plugin(shell.events);
    shell.server->add_plugin(make_app_plugin(shell.services));
    for (const auto& name : shell.assembly.plugins) {
        if (name == "opener") shell.server->add_plugin(make_opener_plugin(shell.services));
        else if (name == "process") shell.server->add_plugin(make_process_plugin(shell.services));
        else if (name == "updater") shell.server->add_plugin(make_updater_plugin(shell.services));
        else if (name == "dialog") shell.server->add_plugin(make_dialog_plugin(shell.services));
        else if (name == "fs") shell.server->add_plugin(make_fs_plugin(shell.services));
        else if (name == "store") shell.server->add_plugin(make_store_plugin(shell.services));
        else platform::log::warn(TARGET, "Unknown plug-in {} left out", name);
    }
}

}  // namespace

std::string run_shell(ShellAssembly assembly, ShellContext context) {
    // Must come first, so that run_on_main can tell this thread from workers.
    mark_main_thread();
    auto shell = std::make_unique<Shell>();
    shell->automation = automation_switched_on();
    // No inspector port unless a WebDriver session is wanted.
    if (!shell->automation) clear_inspector_variables();
    // Without a display, an error string is returned before any window or service exists.
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    // The clipboard is served by this thread's main loop from now on, with the GTK linked in.
    platform::clipboard::use_backend(platform::clipboard::gtk_backend());
    platform::clipboard::attach_to_main_loop();

    shell->context = std::move(context);
    shell->assembly = std::move(assembly);
    Shell& s = *shell;
    s.services.app = s.assembly.app;
    s.services.version = s.context.version;
    s.services.opener_allows = s.context.opener_allows;
    s.services.fs_allows = s.context.fs_allows;
    s.services.updater_endpoints = s.context.updater_endpoints;
    s.services.updater_pubkey = s.context.updater_pubkey;
    // Captures the Shell by reference; it is valid while the Shell lives.
    s.services.main_window = [&s] { return s.main_window(); };
    s.services.exit_processing = [] { save_stores_at_exit(); };
    // The exit service never returns: it saves the stores, flushes and ends the process.
    s.services.exit = [](int status) { end_process(status); };
    // The app's event sink is the hub, set before any window exists so that app emits reach page
    // subscriptions.
    s.assembly.app.set_event_sink(s.events);

    s.web_context.reset(webkit_web_context_new());
    if (s.automation) allow_automation(s);
    // The server receives the context, the app and the invoke handler, and is registered on the
    // web context before plug-ins and windows are added.
    s.server = std::make_unique<PageServer>(s.context, s.assembly.app, s.assembly.invoke_handler);
    s.server->register_on(s.web_context.get());
    register_plugins(s);

    for (const auto& window : s.context.windows) create_window(s, window);
    // A configuration without windows fails here, after services are set up but before setup or
    // the main loop.
    if (s.windows.empty()) return "Failed to setup app: the configuration holds no window";

    if (s.assembly.setup) {
        // The setup hook runs once the windows exist and before the main loop; a failure returns
        // its error and gtk_main never runs.
        if (auto result = s.assembly.setup(s.assembly.app); !result) return "Failed to setup app: " + result.error();
    }
    gtk_main();
    platform::log::debug(TARGET, "Last window closed");
    // end_process never returns, so run_shell's string result only ever carries a failure.
    end_process(0);
}

}  // namespace forklume_lib::shell

namespace forklume_lib {

// Converts the packaged configuration with context_from and runs the shell with it.
std::string run_gtk_shell(ShellAssembly assembly, const config::PackagedConfig& context) {
    return shell::run_shell(std::move(assembly), shell::context_from(context));
}

}  // namespace forklume_lib
