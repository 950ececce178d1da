#include <thread>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/owned.hpp"
#include "platform/gtk/save_answer.hpp"
#include "platform/boundary.hpp"
#include "platform/paths.hpp"

namespace quillaret::platform::gtk {

bool SaveAnswer::answer(std::optional<SaveDestination> choice) {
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

// "Save as", in the language of the application.
constexpr const char* save_panel_title = "Speichern unter";

// The panel and whom to give its answer; the panel is released before the answer's receiver.
struct OpenDialog {
    std::function<void(std::optional<SaveDestination>)> give;
    Owned<GtkFileChooserNative> chooser;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::optional<SaveDestination> choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (file != nullptr) {
            choice = SaveDestination(std::filesystem::path(file));
        } else {
            // A place without a local path (a remote folder): its URL, which the caller refuses
            // with its own error rather than taking the choice for a cancel.
            g_autofree gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
            choice = SaveDestination::from_url(uri != nullptr ? uri : "");
        }
    }
    open->give(std::move(choice));
    g_signal_handlers_disconnect_by_data(dialog, open.get());
}

// The user's download folder, else the home folder: never the working folder, which is "/" for
// a program started from a launcher.
std::optional<std::filesystem::path> start_folder() {
    std::optional<std::filesystem::path> desktop;
    if (const gchar* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) desktop = configured;
    return paths::download_dir(paths::process_environment(), desktop, [](const std::filesystem::path& path) {
        std::error_code ignored;
        return std::filesystem::is_directory(path, ignored);
    });
}

}  // namespace

GtkBackend::SavePanel GtkBackend::native_save_panel() {
    return [](const std::string&, GtkWindow* parent, const std::string& file_name,
              std::function<void(std::optional<SaveDestination>)> give) {
        auto* open = new OpenDialog;
        open->give = std::move(give);
        // The panel belongs to the window whose page asked, so that it opens over that window
        // and not as a stray window of its own.
        open->chooser = take(gtk_file_chooser_native_new(save_panel_title, parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                         nullptr, nullptr));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser.get());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (auto folder = start_folder()) {
            gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        }
        gtk_file_chooser_set_current_name(chooser, file_name.c_str());
        g_signal_connect(open->chooser.get(), "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser.get()));
    };
}

void GtkBackend::show_save_dialog(std::string window, std::string file_name, SaveDialogCallback callback) {
    auto answer = std::make_shared<SaveAnswer>(std::move(callback));
    // Always through the queue, also from the main thread: a hook that asks for the dialog has
    // returned before the dialog appears.
    bool posted = m_main.post([this, answer, window = std::move(window), file_name = std::move(file_name)] {
        GtkWindow* parent = nullptr;
        if (WindowRecord* owner = find_window(window); owner != nullptr && !owner->dead) {
            parent = GTK_WINDOW(owner->window);
        }
        m_save_panel(window, parent, file_name, [answer](std::optional<SaveDestination> choice) {
            answer->answer(std::move(choice));
        });
    });
    if (!posted) answer->drop();
}

}  // namespace quillaret::platform::gtk
