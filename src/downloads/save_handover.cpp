#include "downloads/save_handover.hpp"

#include "downloads/download_tracker.hpp"
#include "platform/url/url.hpp"

#include <atomic>
#include <utility>

namespace quillaret::downloads {

struct SaveDialogSender::Channel {
    Channel(platform::App owner, std::function<void(SaveDialogAnswer)> continuation)
        : app(std::move(owner)), then(std::move(continuation)) {}

    platform::App app;
    std::function<void(SaveDialogAnswer)> then;
    std::atomic<bool> delivered{false};

    // The user's answer: the rest of the command runs at once, on the thread the dialog
    // answers on, which is never the main one.
    void deliver(SaveDialogAnswer answer) {
        if (delivered.exchange(true)) return;
        then(std::move(answer));
        then = nullptr;
    }

    // No answer will come. The last sending end may go on any thread, the main one included
    // (a request still queued for the main loop when it ends), so the rest of the command runs
    // as a task.
    void close() {
        if (delivered.exchange(true)) return;
        app.backend().spawn([then = std::move(then)] {
            then(SaveDialogAnswer{SaveDialogAnswer::Kind::closed, {}});
        });
    }
};

struct SaveDialogSender::End {
    explicit End(std::shared_ptr<Channel> owned) : channel(std::move(owned)) {}
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    // The last copy of the sending end is gone: a channel that got no value closes.
    ~End() { channel->close(); }

    std::shared_ptr<Channel> channel;
};

SaveDialogSender::SaveDialogSender(std::shared_ptr<Channel> channel)
    : m_end(std::make_shared<End>(std::move(channel))) {}

void SaveDialogSender::send(std::optional<platform::SaveDestination> choice) const {
    if (choice) {
        m_end->channel->deliver({SaveDialogAnswer::Kind::chosen, std::move(*choice)});
    } else {
        m_end->channel->deliver({SaveDialogAnswer::Kind::cancelled, {}});
    }
}

void send_save_dialog_choice(const SaveDialogSender& sender,
                             std::optional<platform::SaveDestination> choice) {
    sender.send(std::move(choice));
}

std::expected<std::filesystem::path, std::string> local_destination(const platform::SaveDestination& destination) {
    if (!destination.path.empty()) return destination.path;
    // Only a file URL without a host other than this machine names a local path.
    if (auto parsed = url::Url::parse(destination.url);
        parsed && parsed->scheme() == "file" && (parsed->host().empty() || parsed->host() == "localhost")) {
        std::string path = url::percent_decode(parsed->path());
        if (!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos) {
            return std::filesystem::path(std::move(path));
        }
    }
    return std::unexpected(std::string("Invalid destination path: URL is not a valid path"));
}

void ask_save_destination(platform::App app, std::string window, std::string file_name,
                          std::function<void(SaveDialogAnswer)> then) {
    auto channel = std::make_shared<SaveDialogSender::Channel>(app, std::move(then));
    SaveDialogSender sender(std::move(channel));
    // A refused request drops the callback, and with it the last sending end.
    request_save_dialog(app, std::move(window), std::move(file_name),
                        [sender](std::optional<platform::SaveDestination> choice) {
                            send_save_dialog_choice(sender, std::move(choice));
                        });
}

}  // namespace quillaret::downloads
