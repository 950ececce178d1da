#include "downloads/save_handover.hpp"

#include "downloads/download_tracker.hpp"
#include "platform/url/url.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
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
    return std::unexpected("Invalid destination path: " + std::string(not_a_local_path));
}

std::string window_or_main(const platform::App& app, std::string window) {
    if (window.empty() || !app.backend().has_window(window)) return std::string(shell::MAIN_WINDOW);
    return window;
}

namespace {

// One save, over every panel it takes.
struct SaveRounds {
    platform::App app;
    std::string window;
    std::string file_name;
    SaveAnswerTaker take;
    // Set by the round whose place failed; read by the rounds after it, which start only once it
    // has been set (through the message and the queue in between).
    bool failed = false;
};

void answered(const std::shared_ptr<SaveRounds>& save, SaveDialogAnswer answer);

// The sending end of a new round's channel.
SaveDialogSender new_round(const std::shared_ptr<SaveRounds>& save) {
    return SaveDialogSender(std::make_shared<SaveDialogSender::Channel>(
        save->app, [save](SaveDialogAnswer answer) { answered(save, std::move(answer)); }));
}

bool request(const SaveRounds& save, const SaveDialogSender& sender) {
    // A refused request drops the callback, and with it its sending end.
    return request_save_dialog(save.app, save.window, save.file_name,
                               [sender](std::optional<platform::SaveDestination> choice) {
                                   send_save_dialog_choice(sender, std::move(choice));
                               });
}

void answered(const std::shared_ptr<SaveRounds>& save, SaveDialogAnswer answer) {
    std::optional<std::string> reason = save->take(std::move(answer), save->failed);
    if (!reason) return;
    save->failed = true;
    save->window = window_or_main(save->app, std::move(save->window));
    // The next panel opens once the user has closed the message: opened beside it, the panel
    // would cover it. A message that cannot be shown drops the round's sending end unsent, and
    // the round ends closed.
    SaveDialogSender sender = new_round(save);
    save->app.backend().show_message(save->window, std::string(save_failed_message), std::move(*reason),
                                     [save, sender] { request(*save, sender); });
}

}  // namespace

bool ask_save_destination(platform::App app, std::string window, std::string file_name, SaveAnswerTaker take) {
    auto save = std::make_shared<SaveRounds>(
        SaveRounds{std::move(app), std::move(window), std::move(file_name), std::move(take), false});
    return request(*save, new_round(save));
}

}  // namespace quillaret::downloads
