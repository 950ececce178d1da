#include "downloads/save_handover.hpp"

#include "downloads/download_tracker.hpp"

#include <atomic>
#include <utility>

namespace quillaret::downloads {

struct SaveDialogSender::Channel {
    Channel(platform::App owner, std::function<void(SaveDialogAnswer)> continuation)
        : app(std::move(owner)), then(std::move(continuation)) {}

    platform::App app;
    std::function<void(SaveDialogAnswer)> then;
    std::atomic<bool> delivered{false};

    void deliver(SaveDialogAnswer answer) {
        if (delivered.exchange(true)) return;
        // The rest of the command runs on the task runtime, not on the dialog's thread.
        app.backend().spawn([then = std::move(then), answer = std::move(answer)]() mutable {
            then(std::move(answer));
        });
    }
};

struct SaveDialogSender::End {
    explicit End(std::shared_ptr<Channel> owned) : channel(std::move(owned)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    // The last copy of the sending end is gone: a channel that got no value closes.
    ~End() { channel->deliver(SaveDialogAnswer{SaveDialogAnswer::Kind::closed, {}}); }

    std::shared_ptr<Channel> channel;
};

SaveDialogSender::SaveDialogSender(std::shared_ptr<Channel> channel)
    : m_end(std::make_shared<End>(std::move(channel))) {}

void SaveDialogSender::send(std::optional<std::filesystem::path> choice) const {
    if (choice) {
        m_end->channel->deliver({SaveDialogAnswer::Kind::chosen, std::move(*choice)});
    } else {
        m_end->channel->deliver({SaveDialogAnswer::Kind::cancelled, {}});
    }
}

void send_save_dialog_choice(const SaveDialogSender& sender,
                             std::optional<std::filesystem::path> choice) {
    sender.send(std::move(choice));
}

void ask_save_destination(platform::App app, std::string window, std::string file_name,
                          std::function<void(SaveDialogAnswer)> then) {
    auto channel = std::make_shared<SaveDialogSender::Channel>(app, std::move(then));
    SaveDialogSender sender(std::move(channel));
    // A refused request drops the callback, and with it the last sending end.
    request_save_dialog(app, std::move(window), std::move(file_name),
                        [sender](std::optional<std::filesystem::path> choice) {
                            send_save_dialog_choice(sender, std::move(choice));
                        });
}

}  // namespace quillaret::downloads
