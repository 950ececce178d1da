/*
 * Builds, for each window, a popup menu and an accelerator group from the program's menu bar, and
 * sends item activations and key presses to the actions they stand for. set_menu_bar checks the
 * accelerator texts, stores a shared MenuState and rebuilds the menu of every live window through
 * apply_menu_bar. Each item and each bound key gets its own heap ItemAction, which free_action
 * deletes when its connection or closure goes. attach_menu then hands the menu to the window's
 * title-bar button, or attaches it to the window. Activations reach perform, which passes custom
 * ids to the menu event handler and carries out predefined items itself.
 */
#include "platform/gtk/menus.hpp"

#include "platform/gtk/accelerator.hpp"

namespace quillaret::platform::gtk {

namespace {

// What an item does, bound to the window whose menu or accelerator was used.
struct ItemAction {
    GtkBackend* backend = nullptr;
    // A label, not a pointer: it is looked up again when the item runs, so a window gone by then
    // gives null and the window actions below do nothing.
    std::string window;
    std::variant<std::string, PredefinedMenuItem> kind;
    // Title of the first menu of the bar, shown as the program name in the About dialog.
    std::string app_name;
};

// Only a focused web view receives the command; with focus elsewhere, or none, the item does
// nothing.
void run_editing_command(GtkWidget* window, const char* command) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus != nullptr && WEBKIT_IS_WEB_VIEW(focus)) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    }
}

void perform(const ItemAction& action) {
    GtkBackend& backend = *action.backend;
    if (const auto* id = std::get_if<std::string>(&action.kind)) {
        // The state and then the handler are held in locals, so a set_menu_bar called from within
        // the handler, which replaces m_menu, cannot free the function while it runs.
        auto state = backend.menu_state();
        if (state && state->on_menu_event) {
            MenuEventHandler handler = state->on_menu_event;
            handler(*id, action.window);
        }
        return;
    }
    WindowRecord* window = backend.find_window(action.window);
    switch (std::get<PredefinedMenuItem>(action.kind)) {
        case PredefinedMenuItem::separator:
            return;
        case PredefinedMenuItem::about: {
            GtkWindow* parent = window != nullptr ? GTK_WINDOW(window->window) : nullptr;
            gtk_show_about_dialog(parent, "program-name", action.app_name.c_str(), nullptr);
            return;
        }
        case PredefinedMenuItem::hide:
            // Iconifies every window that all_windows returns, which skips dead records.
            for (GtkWidget* each : backend.all_windows()) gtk_window_iconify(GTK_WINDOW(each));
            return;
        case PredefinedMenuItem::hide_others:
            return;  // other programs' windows are not this program's to hide
        case PredefinedMenuItem::show_all:
            for (GtkWidget* each : backend.all_windows()) gtk_window_present(GTK_WINDOW(each));
            return;
        case PredefinedMenuItem::quit:
            backend.request_exit(0);
            return;
        case PredefinedMenuItem::close_window:
            // As if the user closed it: the close request is reported first.
            if (window != nullptr) gtk_window_close(GTK_WINDOW(window->window));
            return;
        case PredefinedMenuItem::minimize:
            if (window != nullptr) gtk_window_iconify(GTK_WINDOW(window->window));
            return;
        case PredefinedMenuItem::maximize:
            if (window == nullptr) return;
            // Toggles: a maximized window is restored, any other is maximized.
            if (gtk_window_is_maximized(GTK_WINDOW(window->window))) {
                gtk_window_unmaximize(GTK_WINDOW(window->window));
            } else {
                gtk_window_maximize(GTK_WINDOW(window->window));
            }
            return;
        case PredefinedMenuItem::undo:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_UNDO);
            return;
        case PredefinedMenuItem::redo:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_REDO);
            return;
        case PredefinedMenuItem::cut:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_CUT);
            return;
        case PredefinedMenuItem::copy:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_COPY);
            return;
        case PredefinedMenuItem::paste:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_PASTE);
            return;
        case PredefinedMenuItem::select_all:
            if (window != nullptr) run_editing_command(window->window, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            return;
    }
}

void on_item_activate(GtkMenuItem*, gpointer data) { perform(*static_cast<ItemAction*>(data)); }

// Returning TRUE marks the key as handled, so it does not reach the focused widget as well.
gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    perform(*static_cast<ItemAction*>(data));
    return TRUE;
}

// Destroy notify for both the "activate" data and the accelerator closures; each ItemAction
// belongs to exactly one of them and is deleted once.
void free_action(gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }

struct Keys {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// A key name wins over the character; otherwise the character is mapped through its Unicode value.
// The key is lowered, so a character 'Q' gives q, matching on_open_menu_key, which lowers the
// pressed key the same way. A key GDK cannot map gives no keys.
std::optional<Keys> to_keys(const Accelerator& accelerator) {
    Keys keys;
    keys.key = accelerator.key_name.empty() ? gdk_unicode_to_keyval(accelerator.character)
                                            : gdk_keyval_from_name(accelerator.key_name.c_str());
    if (keys.key == 0 || keys.key == GDK_KEY_VoidSymbol) return std::nullopt;
    keys.key = gdk_keyval_to_lower(keys.key);
    int modifiers = 0;
    if (accelerator.control) modifiers |= GDK_CONTROL_MASK;
    if (accelerator.shift) modifiers |= GDK_SHIFT_MASK;
    // Alt is GDK's MOD1 modifier.
    if (accelerator.alt) modifiers |= GDK_MOD1_MASK;
    if (accelerator.super) modifiers |= GDK_SUPER_MASK;
    keys.modifiers = GdkModifierType(modifiers);
    return keys;
}

// Keys that the predefined items answer to. The editing keys stay with the web view, which
// handles them itself (and lets pages see them); they are only shown in the menu.
struct PredefinedKeys {
    const char* accelerator;
    // False: the keys appear in the item's label but are not connected to the accelerator group.
    bool bind;
};
// Keys of predefined items come only from here; any accelerator text such an item carries is not
// used, and items not listed get no keys at all.
std::optional<PredefinedKeys> predefined_keys(PredefinedMenuItem item) {
    switch (item) {
        case PredefinedMenuItem::quit: return PredefinedKeys{"Ctrl+Q", true};
        case PredefinedMenuItem::close_window: return PredefinedKeys{"Ctrl+W", true};
        case PredefinedMenuItem::undo: return PredefinedKeys{"Ctrl+Z", false};
        case PredefinedMenuItem::redo: return PredefinedKeys{"Ctrl+Shift+Z", false};
        case PredefinedMenuItem::cut: return PredefinedKeys{"Ctrl+X", false};
        case PredefinedMenuItem::copy: return PredefinedKeys{"Ctrl+C", false};
        case PredefinedMenuItem::paste: return PredefinedKeys{"Ctrl+V", false};
        case PredefinedMenuItem::select_all: return PredefinedKeys{"Ctrl+A", false};
        default: return std::nullopt;
    }
}

gboolean on_menu_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    // Only GDK's default modifiers count, so lock states such as Caps Lock do not stop a bare F10
    // from matching.
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // Any other key, a modified F10, or a window without a menu returns FALSE so the key goes on
    // to the window's other handlers.
    if (event->keyval != GDK_KEY_F10 || modifiers != 0 || !window->menu) return FALSE;
    if (window->menu_button != nullptr) {
        // Opened from its button in the title bar, where the mouse finds it too.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(window->menu_button), TRUE);
    } else {
        // Without a title-bar button the popup opens at the window's top-left corner, tied to this
        // key press.
        gtk_menu_popup_at_widget(GTK_MENU(window->menu.get()), window->window, GDK_GRAVITY_NORTH_WEST,
                                 GDK_GRAVITY_NORTH_WEST, reinterpret_cast<GdkEvent*>(event));
    }
    // Opened from the keyboard: the first menu is selected, so that the arrow keys go on at once.
    if (gtk_widget_get_visible(window->menu.get())) {
        // Only when the popup actually appeared; selecting in a hidden menu would leave it hidden.
        gtk_menu_shell_select_first(GTK_MENU_SHELL(window->menu.get()), FALSE);
    }
    return TRUE;
}

// While the popup menu is open it has the keyboard, and the window's accelerators would not
// see a key: an accelerator typed then closes the menu and does what it does with it closed.
gboolean on_open_menu_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    const auto modifiers =
        GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
    // Unmodified keys stay with the menu, so arrows, Enter and Escape still move through it.
    if (modifiers == 0 || !window->accelerators) return FALSE;
    const guint key = gdk_keyval_to_lower(event->keyval);
    guint found = 0;
    // found is the number of group entries for this key and modifier pair; zero means the key is
    // no accelerator here.
    gtk_accel_group_query(window->accelerators.get(), key, modifiers, &found);
    if (found == 0) return FALSE;
    // Closed first: the item may close the window and, with it, this menu.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(window->menu.get()));
    // A reference to the toplevel is kept for the activation, so the widget outlives an
    // accelerator that closes the window.
    Owned<GtkWidget> toplevel = share(window->window);
    gtk_accel_groups_activate(G_OBJECT(toplevel.get()), key, modifiers);
    return TRUE;
}

}  // namespace

// Separators have no text; the return after the switch covers a value outside the enumeration.
std::string default_menu_text(PredefinedMenuItem item) {
    switch (item) {
        case PredefinedMenuItem::separator: return {};
        case PredefinedMenuItem::about: return "Über";
        case PredefinedMenuItem::hide: return "Ausblenden";
        case PredefinedMenuItem::hide_others: return "Andere ausblenden";
        case PredefinedMenuItem::show_all: return "Alle einblenden";
        case PredefinedMenuItem::quit: return "Beenden";
        case PredefinedMenuItem::close_window: return "Fenster schließen";
        case PredefinedMenuItem::undo: return "Rückgängig";
        case PredefinedMenuItem::redo: return "Wiederholen";
        case PredefinedMenuItem::cut: return "Ausschneiden";
        case PredefinedMenuItem::copy: return "Kopieren";
        case PredefinedMenuItem::paste: return "Einfügen";
        case PredefinedMenuItem::select_all: return "Alles auswählen";
        case PredefinedMenuItem::minimize: return "Minimieren";
        case PredefinedMenuItem::maximize: return "Maximieren";
    }
    return {};
}

// Returns a copy of the shared pointer, which keeps the state alive for its holder even after
// set_menu_bar replaces it.
std::shared_ptr<GtkBackend::MenuState> GtkBackend::menu_state() const { return m_menu; }

std::vector<GtkWidget*> GtkBackend::all_windows() {
    std::vector<GtkWidget*> windows;
    for (auto& [label, record] : m_windows) {
        if (!record->dead) windows.push_back(record->window);
    }
    return windows;
}

// The accelerator group is removed from the window before the record lets go of it; destroying the
// menu also destroys its items.
void GtkBackend::drop_menu(WindowRecord& window) {
    if (window.accelerators) {
        gtk_window_remove_accel_group(GTK_WINDOW(window.window), window.accelerators.get());
        window.accelerators.reset();
    }
    if (window.menu) {
        gtk_widget_destroy(window.menu.get());
        window.menu.reset();
    }
}

void GtkBackend::apply_menu_bar(WindowRecord& window) {
    // Connected once per window; menu_key_handler stays nonzero after that, so rebuilding the menu
    // never adds a second F10 handler.
    if (window.menu_key_handler == 0) {
        window.menu_key_handler =
            g_signal_connect(window.window, "key-press-event", G_CALLBACK(on_menu_key), &window);
    }
    // Every call starts from nothing: the old group and menu go first, and with no menu bar set
    // the window keeps none.
    drop_menu(window);
    if (!m_menu) return;

    window.accelerators = take(gtk_accel_group_new());
    gtk_window_add_accel_group(GTK_WINDOW(window.window), window.accelerators.get());
    // The floating reference is sunk so that the record owns the menu, which has no parent widget.
    window.menu = take(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    // The handler gets a pointer to this record; drop_menu destroys the menu, and with it the
    // handler, before a rebuild.
    g_signal_connect(window.menu.get(), "key-press-event", G_CALLBACK(on_open_menu_key), &window);
    const std::string app_name = m_menu->bar.menus.empty() ? std::string() : m_menu->bar.menus.front().title;

    for (const Menu& menu : m_menu->bar.menus) {
        GtkWidget* title = gtk_menu_item_new_with_label(menu.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        // An open submenu holds the keyboard itself, so it needs the same handler as the top menu.
        g_signal_connect(submenu, "key-press-event", G_CALLBACK(on_open_menu_key), &window);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(window.menu.get()), title);
        for (const MenuItem& item : menu.items) {
            const auto* predefined = std::get_if<PredefinedMenuItem>(&item.kind);
            // Separators get neither an action nor keys.
            if (predefined != nullptr && *predefined == PredefinedMenuItem::separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
                continue;
            }
            std::string text = item.text;
            // Custom items keep their text even when it is empty; only predefined items fall back
            // to default_menu_text.
            if (text.empty() && predefined != nullptr) text = default_menu_text(*predefined);
            GtkWidget* entry = gtk_menu_item_new_with_label(text.c_str());
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
            g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activate),
                                  new ItemAction{this, window.label, item.kind, app_name}, free_action,
                                  GConnectFlags(0));

            // For a custom item, `bind` stays true; a predefined item takes both the text and
            // `bind` from predefined_keys instead, for example quit gets Ctrl+Q, bound.
            std::string accelerator_text = item.accelerator;
            bool bind = true;
            if (predefined != nullptr) {
                auto keys = predefined_keys(*predefined);
                if (!keys) continue;
                accelerator_text = keys->accelerator;
                bind = keys->bind;
            }
            if (accelerator_text.empty()) continue;
            auto parsed = parse_accelerator(accelerator_text);
            // Text that does not parse, or keys GDK cannot map, leave the item without keys rather
            // than failing the whole build.
            if (!parsed) continue;
            auto keys = to_keys(*parsed);
            if (!keys) continue;
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
            // The keys are shown only when the item's child is an accelerator label.
            if (GTK_IS_ACCEL_LABEL(label)) {
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keys->key, keys->modifiers);
            }
            if (!bind) continue;
            // A second, separate ItemAction, owned by the closure, so the key and the item each
            // free their own.
            GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator),
                                               new ItemAction{this, window.label, item.kind, app_name},
                                               free_action);
            gtk_accel_group_connect(window.accelerators.get(), keys->key, keys->modifiers,
                                    GTK_ACCEL_VISIBLE, closure);
        }
    }
    // Shown before attaching, so the popup or the button's menu has visible items.
    gtk_widget_show_all(window.menu.get());
    attach_menu(window);
}

void GtkBackend::attach_menu(WindowRecord& window) {
    if (!window.menu) {
        if (window.menu_button != nullptr) gtk_widget_hide(window.menu_button);
        return;
    }
    // A GtkMenu has a single attach widget, so a menu attached earlier is detached before it
    // moves.
    if (gtk_menu_get_attach_widget(GTK_MENU(window.menu.get())) != nullptr) {
        gtk_menu_detach(GTK_MENU(window.menu.get()));
    }
    if (window.menu_button != nullptr) {
        gtk_menu_button_set_popup(GTK_MENU_BUTTON(window.menu_button), window.menu.get());
        gtk_widget_show(window.menu_button);
    } else {
        // Without a title-bar button the menu is attached to the window, which on_menu_key pops it
        // up over.
        gtk_menu_attach_to_widget(GTK_MENU(window.menu.get()), window.window, nullptr);
    }
}

Result<void> GtkBackend::set_menu_bar(const MenuBar& bar, MenuEventHandler on_menu_event) {
    // Accelerator text is checked here, before any state changes, so a bad text leaves the current
    // menu as it was; predefined items' text is checked too, though apply_menu_bar does not use
    // it.
    for (const Menu& menu : bar.menus) {
        for (const MenuItem& item : menu.items) {
            if (!item.accelerator.empty() && !parse_accelerator(item.accelerator)) {
                return fail("invalid accelerator " + item.accelerator + " for menu item " + item.text);
            }
        }
    }
    return on_main([&]() -> Result<void> {
        auto state = std::make_shared<MenuState>();
        state->bar = bar;
        state->on_menu_event = std::move(on_menu_event);
        // The old state stays alive for any perform still holding it through menu_state.
        m_menu = std::move(state);
        for (auto& [label, record] : m_windows) {
            // Dead records keep no widgets to build on and are skipped.
            if (!record->dead) apply_menu_bar(*record);
        }
        return {};
    });
}

}  // namespace quillaret::platform::gtk
