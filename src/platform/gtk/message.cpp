// Messages over a window: a message dialog that belongs to the window, shown without waiting for
// the user and closed by its button.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/gtk_backend.hpp"

namespace quillaret::platform::gtk {

namespace {

// What runs once the message has gone, and the queue it goes through.
struct ShownMessage {
    std::shared_ptr<MainThread> main;
    std::function<void()> closed;
};

void on_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

void on_destroy(GtkWidget*, gpointer data) {
    auto* shown = static_cast<ShownMessage*>(data);
    if (!shown->closed) return;
    // Queued, not run here: the message may go as part of its window's destruction, and what
    // follows may open windows of its own. Once the loop has ended it is dropped unrun.
    std::function<void()> closed = std::move(shown->closed);
    shown->closed = nullptr;
    shown->main->post(std::move(closed));
}

void forget(gpointer data, GClosure*) { delete static_cast<ShownMessage*>(data); }

}  // namespace

void GtkBackend::show_message(std::string window, std::string text, std::string detail,
                              std::function<void()> closed) {
    // Always through the queue, also from the main thread, as the save panel is: the caller has
    // returned before the message appears.
    m_main.post([this, window = std::move(window), text = std::move(text), detail = std::move(detail),
                 closed = std::move(closed)]() mutable {
        GtkWindow* parent = nullptr;
        if (WindowRecord* owner = find_window(window); owner != nullptr && !owner->dead) {
            parent = GTK_WINDOW(owner->window);
        }
        // Neither modal nor run in a loop of its own: the windows behind it go on working, and
        // it goes with the window it belongs to.
        GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", text.c_str());
        if (!detail.empty()) {
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
        }
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
        g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy),
                              new ShownMessage{m_main_shared, std::move(closed)}, forget, GConnectFlags(0));
        gtk_widget_show(dialog);
    });
}

}  // namespace quillaret::platform::gtk
