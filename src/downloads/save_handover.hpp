// The save-dialog hand-over of everything that saves a file (the two page commands and the
// web view's downloads): a save asks the save dialog for a destination and goes on once the user
// has answered, without any thread waiting meanwhile; when the chosen place cannot be written,
// the user is told and asked again.
//
// The dialog's answer callback, `send_save_dialog_choice`, owns the sending end of a one-shot
// channel. The waiting side is a continuation: it runs exactly once, with one of three outcomes:
// a destination or none (the user cancelled), on the thread the dialog's answer arrives on (the
// backend's own, never the main one), or a channel closed without a value (every copy of the
// sending end dropped unsent, which happens when the panel could not be shown because the event
// loop has ended), as a new task of the task runtime.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace quillaret::downloads {

struct SaveDialogAnswer {
    enum class Kind { closed, cancelled, chosen };
    Kind kind = Kind::closed;
    platform::SaveDestination destination;  // when chosen
};

// The file-system path a chosen destination names: a path as it is, a file URL of this machine
// as the path it names; anything else fails with "Invalid destination path: URL is not a valid
// path".
std::expected<std::filesystem::path, std::string> local_destination(const platform::SaveDestination& destination);

// The sending end; copies share it. It sends at most once; when the last copy goes unsent the
// channel closes.
class SaveDialogSender {
public:
    struct Channel;
    explicit SaveDialogSender(std::shared_ptr<Channel> channel);

    void send(std::optional<platform::SaveDestination> choice) const;

private:
    struct End;
    std::shared_ptr<End> m_end;
};

// The answer callback given to the save dialog: sends no destination for a cancelled panel,
// else the chosen path. Runs on the dialog's own thread.
void send_save_dialog_choice(const SaveDialogSender& sender,
                             std::optional<platform::SaveDestination> choice);

// The window a save panel or message opens over: `window` while it is open, else the main
// window (the page that asked may have gone with its window in the meantime).
std::string window_or_main(const platform::App& app, std::string window);

// The message over the window when the place the user chose could not be written; the system's
// reason goes below it.
inline constexpr std::string_view save_failed_message = "Die Datei konnte nicht gespeichert werden.";
// The reason for a place the save panel can name only by a URL.
inline constexpr std::string_view not_a_local_path = "URL is not a valid path";

// What the taker of a save's panels makes of one answer: for a chosen place that could not be
// written, the system's reason; otherwise none. `failed_before` tells whether an earlier place
// of the same save could not be written.
using SaveAnswerTaker = std::function<std::optional<std::string>(SaveDialogAnswer answer, bool failed_before)>;

// Asks for a save panel over the window `window` proposing `file_name` and returns at once:
// false when the request was refused because too many panels wait over that window already
// (`take` then gets closed). The panel waits its turn behind one already open over the window.
// `take` later runs, off the main thread, with each panel's outcome. When it gives a reason, the
// user is told over the window (save_failed_message and the reason) and, once they have closed
// the message, asked again for the same name through the same queue; this goes on until a place
// is written, the user cancels, or no panel can be shown any more (closed).
bool ask_save_destination(platform::App app, std::string window, std::string file_name, SaveAnswerTaker take);

// The texts both commands use for the two hand-over failures.
inline constexpr std::string_view channel_closed_error = "Save dialog channel closed: channel closed";

}  // namespace quillaret::downloads
