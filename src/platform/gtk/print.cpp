// Printing: the print dialog is shown and answered without a loop of its own, so that the
// program goes on (signals, queued work, other windows) while the user chooses.
#include <gtk/gtkunixprint.h>

#include "platform/gtk/owned.hpp"
#include "platform/gtk/webview_parts.hpp"
#include "platform/log.hpp"

namespace quillaret::platform::gtk {

namespace {

constexpr const char* print_dialog_key = "quillaret-print-dialog";

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
    log::err(std::string("[desktop][print] Printing failed: ") +
             (error != nullptr ? error->message : "unknown error"));
}

// The user answered the print dialog: on "print", the page goes to the chosen printer with the
// chosen settings. The operation holds itself until WebKit reports it finished.
void on_print_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    if (response == GTK_RESPONSE_OK) {
        GtkPrintUnixDialog* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
        Owned<WebKitPrintOperation> operation = take(webkit_print_operation_new(view));
        Owned<GtkPrintSettings> settings = take(gtk_print_unix_dialog_get_settings(chooser));
        if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(chooser)) {
            gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
        }
        webkit_print_operation_set_print_settings(operation.get(), settings.get());
        webkit_print_operation_set_page_setup(operation.get(), gtk_print_unix_dialog_get_page_setup(chooser));
        g_signal_connect(operation.get(), "failed", G_CALLBACK(on_print_failed), nullptr);
        // The operation's reference goes to its "finished" handler, which drops it.
        g_signal_connect(operation.get(), "finished", G_CALLBACK(+[](WebKitPrintOperation* done, gpointer) {
                             take(done);
                         }),
                         nullptr);
        webkit_print_operation_print(operation.release());
    }
    g_object_set_data(G_OBJECT(view), print_dialog_key, nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shows the print dialog for the view without waiting for it: the main loop goes on (signals,
// queued work, other windows) while the user chooses. A view has one print dialog at a time.
}  // namespace

void show_print_dialog(WebKitWebView* view) {
    if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(view), print_dialog_key))) {
        gtk_window_present(open);
        return;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* dialog = gtk_print_unix_dialog_new("Drucken", parent);
    GtkPrintUnixDialog* chooser = GTK_PRINT_UNIX_DIALOG(dialog);
    // WebKit lays out the pages itself: what the printer cannot do, it does.
    gtk_print_unix_dialog_set_manual_capabilities(
        chooser, GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                      GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                      GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                      GTK_PRINT_CAPABILITY_SCALE));
    gtk_print_unix_dialog_set_embed_page_setup(chooser, TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // The dialog holds the view until it is answered or destroyed with its window: the reference
    // goes to its "destroy" handler, which drops it.
    WebKitWebView* given = share(view).release();
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_print_response), given, nullptr, GConnectFlags(0));
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                         Owned<WebKitWebView> held = take(static_cast<WebKitWebView*>(data));
                         if (g_object_get_data(G_OBJECT(held.get()), print_dialog_key) == gone) {
                             g_object_set_data(G_OBJECT(held.get()), print_dialog_key, nullptr);
                         }
                     }),
                     given);
    g_object_set_data(G_OBJECT(view), print_dialog_key, dialog);
    gtk_widget_show(dialog);
}

}  // namespace quillaret::platform::gtk
