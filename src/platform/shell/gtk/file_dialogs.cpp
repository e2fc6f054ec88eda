// The window's file dialogs. The save dialog asks no overwrite confirmation: the backup write
// never replaces a file, so "Replace?" answered yes would only lead to the refusal. A choice that
// has no local path (a remote location) is answered as such; the export tells the person it was
// not saved.
#include "platform/shell/gtk/file_dialogs.h"

#include <future>
#include <map>

#include "platform/shell/gtk/main_loop.h"

namespace trelm::platform {
namespace {

// Main loop only; each slot is cleared by GObject when its window is destroyed.
std::map<std::string, GtkWindow*>& dialog_parents() {
    // A function-local static, built on first use and kept for the process's life.
    static std::map<std::string, GtkWindow*> parents;
    return parents;
}

// Matches the extension in any case: "*.[jJ][sS][oO][nN]".
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Characters other than letters are copied as they are: "tar.gz" becomes
        // "*.[tT][aA][rR].[gG][zZ]".
        if (!letter) {
            pattern += c;
            continue;
        }
        // Both cases are first brought to lower case, so "JSON" and "json" give the same pattern.
        char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        char upper = static_cast<char>(lower - 'a' + 'A');
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
    }
    return pattern;
}

// Allocated by ask and deleted by on_response once the answer is set, so it outlives the asking
// frame's hand-off to the main loop.
struct PendingDialog {
    std::promise<SaveDialogAnswer> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog*>(data);
    // Any response other than accept, such as closing the dialog, is answered as cancelled.
    SaveDialogAnswer answer = SaveDialogAnswer::cancelled();
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        char* path = file != nullptr ? g_file_get_path(file) : nullptr;
        // A chosen file with no local path, as for a remote location, gives not_local instead of a
        // path.
        answer = path != nullptr ? SaveDialogAnswer::chosen(path) : SaveDialogAnswer::not_local();
        g_free(path);
        if (file != nullptr) g_object_unref(file);
    }
    pending->answer.set_value(std::move(answer));
    delete pending;
    // Drops the reference that gtk_file_chooser_native_new returned, ending the dialog.
    g_object_unref(dialog);
}

void show_save_dialog(const SaveDialogRequest& request, PendingDialog* pending) {
    GtkWindow* parent = nullptr;
    // A label with no registered window, or whose window is gone, gives a dialog with no parent
    // that is not modal.
    auto found = dialog_parents().find(request.window);
    if (found != dialog_parents().end()) parent = found->second;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), parent,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const std::string& extension : request.extensions)
        gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class GtkSaveDialog final : public SaveDialog {
public:
    SaveDialogAnswer ask(const SaveDialogRequest& request) override {
        auto* pending = new PendingDialog;
        std::future<SaveDialogAnswer> answer = pending->answer.get_future();
        // The request is captured by copy because the lambda runs later on the main loop.
        post_to_main_loop([request, pending] { show_save_dialog(request, pending); });
        // Blocks until on_response sets the value on the main loop, so this must not be called
        // from that loop, or the posted dialog would never be shown.
        return answer.get();
    }
};

gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    const auto* answer = static_cast<const std::string*>(data);
    // Only the exact text "cancel" cancels; any other text is handed over as one file path.
    if (*answer == "cancel") {
        webkit_file_chooser_request_cancel(request);
    } else {
        const gchar* files[] = {answer->c_str(), nullptr};
        webkit_file_chooser_request_select_files(request, files);
    }
    // Returning TRUE stops WebKit's own chooser from being shown.
    return TRUE;
}

// Runs when the signal handler is disconnected, freeing the answer string given to it.
void free_answer(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

}  // namespace

std::shared_ptr<SaveDialog> gtk_save_dialog() { return std::make_shared<GtkSaveDialog>(); }

void set_dialog_parent(const std::string& label, GtkWindow* window) {
    GtkWindow*& slot = dialog_parents()[label];
    slot = window;
    // The weak pointer sets the map slot to null when the window is finalized; the entry itself
    // stays in the map.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&slot));
}

void answer_file_choosers(WebKitWebView* view, std::string answer) {
    g_signal_connect_data(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), new std::string(std::move(answer)),
                          free_answer, GConnectFlags(0));
}

}  // namespace trelm::platform
