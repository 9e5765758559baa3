// The dialog plug-in: folder and file pickers, yes/no questions and message boxes as
// native GTK dialogs. Every dialog is shown without a nested main loop, so the page goes
// on running; the answer is sent when the user closes the dialog.
#include "shell/plugin.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace forklume_lib::shell {

namespace {

struct DialogReply {
    PluginCall call;
    std::string* last_folder;
};

GtkMessageType message_type(const nlohmann::json& args) {
    const auto* kind = string_arg(args, "kind");
    if (!kind) return GTK_MESSAGE_INFO;
    if (*kind == "warning") return GTK_MESSAGE_WARNING;
    if (*kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(ShellServices& services) : services_(services) {}
    std::string_view name() const override { return "dialog"; }

    void call(PluginCall call) override {
        if (call.command == "open") return pick(std::move(call), false);
        if (call.command == "save") return pick(std::move(call), true);
        if (call.command == "message") return message(std::move(call));
        if (call.command == "ask" || call.command == "confirm") return question(std::move(call));
        call.reject("dialog." + call.command + " is not a command of the dialog plug-in");
    }

private:
    std::string title_of(const nlohmann::json& args) const {
        const auto* title = string_arg(args, "title");
        return title ? *title : "Forklume";
    }

    // Folder or file picker: answers the chosen path (a list when `multiple`), or null.
    // It opens in `defaultPath` when given, else in the folder of the last pick, else in
    // the user's home folder.
    void pick(PluginCall call, bool save) {
        const bool directory = call.args.is_object() && call.args.value("directory", false);
        const bool multiple = call.args.is_object() && call.args.value("multiple", false);
        const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title_of(call.args).c_str(), services_.main_window(), action,
                                                        "_Cancel", GTK_RESPONSE_CANCEL,
                                                        save ? "_Save" : directory ? "_Select" : "_Open",
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const auto* default_path = string_arg(call.args, "defaultPath");
        const std::string start = default_path ? *default_path : !last_folder_.empty() ? last_folder_ : g_get_home_dir();
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);

        auto* pending = new DialogReply{std::move(call), &last_folder_};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<DialogReply> pending(static_cast<DialogReply*>(data));
                             auto* chooser = GTK_FILE_CHOOSER(d);
                             nlohmann::json answer = nullptr;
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
                                 const bool many = gtk_file_chooser_get_select_multiple(chooser);
                                 if (many) answer = list;
                                 else if (!list.empty()) answer = list.front();
                             }
                             gtk_widget_destroy(GTK_WIDGET(d));
                             pending->call.resolve(std::move(answer));
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    // A message box with one button; answers when it is closed. The page's alert does not wait.
    void message(PluginCall call) {
        const auto* text = string_arg(call.args, "message");
        GtkWidget* dialog = gtk_message_dialog_new(services_.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   message_type(call.args), GTK_BUTTONS_OK, "%s",
                                                   text ? text->c_str() : "");
        gtk_window_set_title(GTK_WINDOW(dialog), title_of(call.args).c_str());
        auto* pending = new PluginCall(std::move(call));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                             std::unique_ptr<PluginCall> pending(static_cast<PluginCall*>(data));
                             gtk_widget_destroy(GTK_WIDGET(d));
                             pending->resolve(nullptr);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    // A yes/no question: answers true for yes, false for no or a closed dialog.
    void question(PluginCall call) {
        const auto* text = string_arg(call.args, "message");
        GtkWidget* dialog = gtk_message_dialog_new(services_.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                                   text ? text->c_str() : "");
        gtk_window_set_title(GTK_WINDOW(dialog), title_of(call.args).c_str());
        auto* pending = new PluginCall(std::move(call));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             std::unique_ptr<PluginCall> pending(static_cast<PluginCall*>(data));
                             gtk_widget_destroy(GTK_WIDGET(d));
                             pending->resolve(response == GTK_RESPONSE_YES);
                         }),
                         pending);
        gtk_widget_show(dialog);
    }

    ShellServices& services_;
    std::string last_folder_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin(ShellServices& services) {
    return std::make_unique<DialogPlugin>(services);
}

}  // namespace forklume_lib::shell
