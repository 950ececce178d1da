// The save-dialog hand-over of the two page commands: a command asks the save dialog for a
// destination and goes on once the user has answered, without any thread waiting meanwhile.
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

// Asks for a save panel over the window `window` proposing `file_name` and returns at once;
// `then` later runs once, off the main thread, with the outcome. The panel waits its turn
// behind one already open over that window; when too many wait already, it is never shown and
// the channel closes.
void ask_save_destination(platform::App app, std::string window, std::string file_name,
                          std::function<void(SaveDialogAnswer)> then);

// The texts both commands use for the two hand-over failures.
inline constexpr std::string_view channel_closed_error = "Save dialog channel closed: channel closed";

}  // namespace quillaret::downloads
