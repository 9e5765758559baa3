// The dialog plug-in: folder and file pickers, yes/no questions and message boxes as
// native GTK dialogs. Every dialog is shown without a nested main loop, so the page goes
// on running; the answer is sent when the user closes the dialog.
#include "shell/plugin.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace forklume_lib::shell {

namespace {

// State of a pending picker on the heap, owned by its response handler; last_folder points at the
// plug-in's own last_folder_, which the handler writes when a pick is accepted.
struct DialogReply {
    PluginCall call;
    std::string* last_folder;
};

// Any other kind, or none, gives an info box; the comparison with an empty optional is simply
// false.
GtkMessageType message_type(const std::optional<std::string>& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

// The arguments every dialog reads, type-checked before any widget is made.
struct DialogArgs {
    // Kept when the title is absent or null.
    std::string title = "Forklume";
    std::optional<std::string> message, kind, default_path;
    bool directory = false, multiple = false;
};

// Every key is checked for every command, so a misfit in a key the command does not use (say
// "multiple" on message) still rejects the call; the first misfit found, in the order title,
// message, kind, defaultPath, directory, multiple, is the one reported.
std::expected<DialogArgs, std::string> read_dialog_args(const PluginCall& call) {
    DialogArgs a;
    auto title = call.optional_string("title");
    if (!title) return std::unexpected(title.error());
    if (*title) a.title = **title;
    using Text = std::pair<const char*, std::optional<std::string>*>;
    // Each pair points at the member it fills, so one loop serves all three optional texts.
    for (auto [key, target] :
         {Text{"message", &a.message}, Text{"kind", &a.kind}, Text{"defaultPath", &a.default_path}}) {
        auto v = call.optional_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    using Flag = std::pair<const char*, bool*>;
    for (auto [key, target] : {Flag{"directory", &a.directory}, Flag{"multiple", &a.multiple}}) {
        auto v = call.flag(key, false);
        if (!v) return std::unexpected(v.error());
        *target = *v;
    }
    return a;
}

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "dialog"; }

    void call(PluginCall call) override {
        const bool known = call.command == "open" || call.command == "save" || call.command == "message" ||
                           call.command == "ask" || call.command == "confirm";
        // An unknown command is rejected before any argument is read.
        if (!known) return call.reject("dialog." + call.command + " is not a command of the dialog plug-in");
        auto args = read_dialog_args(call);
        if (!args) return call.reject(args.error());
        if (call.command == "open") return pick(std::move(call), *args, false);
        if (call.command == "save") return pick(std::move(call), *args, true);
        if (call.command == "message") return message(std::move(call), *args);
        // Both ask and confirm land here as the same yes/no question.
        question(std::move(call), *args);
    }

private:

    // Folder or file picker: answers the chosen path (a list when `multiple`), or null.
    // It opens in `defaultPath` when given, else in the folder of the last pick, else in
    // the user's home folder.
    void pick(PluginCall call, const DialogArgs& args, bool save) {
        const bool directory = args.directory;
        const bool multiple = args.multiple;
        // save wins over directory: a save call with directory true still shows a save chooser,
        // and the button label follows the same order.
        const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(args.title.c_str(), services_.main_window(), action,
                                                        "_Cancel", GTK_RESPONSE_CANCEL,
                                                        save ? "_Save" : directory ? "_Select" : "_Open",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // Multiple selection is never enabled for save, so a save answers one path or null.
        gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // defaultPath comes first, then the folder of the last accepted pick (shared by open and
        // save), then the home folder.
        const std::string start = args.default_path   ? *args.default_path
                                  : !last_folder_.empty() ? last_folder_
                                                          : g_get_home_dir();
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

        // The call moves into the heap state, whose pointer the response handler takes over;
        // nothing else frees it.
        auto* pending = new DialogReply{std::move(call), &last_folder_};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             // Wrapping the pointer frees the pending state when the handler
                             // returns; the dialog is destroyed inside the handler, so no second
                             // response reaches it.
                             std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
                             auto* chooser = GTK_FILE_CHOOSER(d);
                             nlohmann::json answer = nullptr;
                             // Cancel, a closed window or any other response leaves the answer
                             // null.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
                                     *pending->last_folder = folder;
                                     g_free(folder);
                                 }
                                 GSList* names = gtk_file_chooser_get_filenames(chooser);
                                 nlohmann::json list = nlohmann::json::array();
                                 for (GSList* it = names; it; it = it->next) {
                                     list.push_back(static_cast<const char*>(it->data));
                                 }
                                 g_slist_free_full(names, g_free);
                                 // Read back from the chooser rather than from the arguments, so a
                                 // save with multiple true still answers a single path.
                                 const bool many = gtk_file_chooser_get_select_multiple(chooser);
                                 // With multiple selection on, even an empty list is answered as
                                 // []; with it off, an empty list leaves null.
                                 if (many) answer = list;
                                 else if (!list.empty()) answer = list.front();
                             }
                             // The widget is gone before the answer is sent; pending still holds
                             // the call, so resolving afterwards is fine.
                             gtk_widget_destroy(GTK_WIDGET(d));
                             pending->call.resolve(std::move(answer));
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    // A message box with one button; answers when it is closed. The page's alert does not wait.
    void message(PluginCall call, const DialogArgs& args) {
        // The page's text is passed as the argument of "%s", so a percent sign in it is shown as
        // typed, not read as a format directive.
        GtkWidget* dialog = gtk_message_dialog_new(services_.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   message_type(args.kind), GTK_BUTTONS_OK, "%s",
                                                   args.message.value_or("").c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), args.title.c_str());
        auto* pending = new PluginCall(std::move(call));
        // The response is ignored: OK and closing the window both resolve null.
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                             std::unique_ptr<PluginCall> pending(static_cast<PluginCall*>(data));
                             gtk_widget_destroy(GTK_WIDGET(d));
                             pending->resolve(nullptr);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    // A yes/no question: answers true for yes, false for no or a closed dialog.
    void question(PluginCall call, const DialogArgs& args) {
        GtkWidget* dialog = gtk_message_dialog_new(services_.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                                   args.message.value_or("").c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), args.title.c_str());
        auto* pending = new PluginCall(std::move(call));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<PluginCall> pending(static_cast<PluginCall*>(data));
                             gtk_widget_destroy(GTK_WIDGET(d));
                             // Only the Yes button gives true; No, closing the window or any other
                             // response gives false.
                             pending->resolve(response == GTK_RESPONSE_YES);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    ShellServices& services_;
    // Empty until the first accepted pick; used as the starting folder only when no defaultPath is
    // given.
    std::string last_folder_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin(ShellServices& services) {
    return std::make_unique<DialogPlugin>(services);
}

}  // namespace forklume_lib::shell
