#include <thread>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/save_answer.hpp"
#include "platform/boundary.hpp"

namespace quillaret::platform::gtk {

bool SaveAnswer::answer(std::optional<std::filesystem::path> choice) {
    if (m_done.exchange(true)) return false;
    SaveDialogCallback callback = std::move(m_callback);
    m_callback = nullptr;
    if (!callback) return true;
    std::thread([callback = std::move(callback), choice = std::move(choice)]() mutable {
        guard_boundary("download", "the answer to a save dialog", [&] {
            callback(std::move(choice));
            callback = nullptr;
        });
    }).detach();
    return true;
}

void SaveAnswer::drop() {
    if (m_done.exchange(true)) return;
    m_callback = nullptr;
}

namespace {

struct OpenDialog {
    GtkFileChooserNative* chooser = nullptr;
    std::function<void(std::optional<std::filesystem::path>)> give;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    std::optional<std::filesystem::path> choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (file != nullptr) choice = std::filesystem::path(file);
    }
    open->give(std::move(choice));
    g_signal_handlers_disconnect_by_data(dialog, open);
    g_object_unref(open->chooser);
    delete open;
}

}  // namespace

GtkBackend::SavePanel GtkBackend::native_save_panel() {
    return [](const std::string& file_name, std::function<void(std::optional<std::filesystem::path>)> give) {
        auto* open = new OpenDialog;
        open->give = std::move(give);
        // Only the proposed name is set: no title, folder, filter or parent.
        open->chooser = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(open->chooser), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(open->chooser), file_name.c_str());
        g_signal_connect(open->chooser, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
    };
}

void GtkBackend::show_save_dialog(std::string file_name, SaveDialogCallback callback) {
    auto answer = std::make_shared<SaveAnswer>(std::move(callback));
    // Always through the queue, also from the main thread: a hook that asks for the dialog has
    // returned before the dialog appears.
    bool posted = m_main.post([this, answer, file_name = std::move(file_name)] {
        m_save_panel(file_name, [answer](std::optional<std::filesystem::path> choice) {
            answer->answer(std::move(choice));
        });
    });
    if (!posted) answer->drop();
}

}  // namespace quillaret::platform::gtk
