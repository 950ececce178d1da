#include "downloads/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "downloads/filename.hpp"
#include "downloads/save_handover.hpp"
#include "platform/files/new_file.hpp"
#include "platform/lasting_work.hpp"
#include "platform/log.hpp"

namespace quillaret::downloads {

namespace {

// Never executable, whatever the source or the umask allow.
constexpr mode_t new_file_mode = 0666;

// 0666 less the process's umask, read without changing it (umask(2) would, for every thread).
mode_t default_file_mode() {
    mode_t mask = 022;
    if (int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n > 0) {
            std::string_view status(buffer, static_cast<std::size_t>(n));
            if (auto at = status.find("Umask:\t"); at != std::string_view::npos) {
                std::string_view digits = status.substr(at + 7, 4);
                unsigned value = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
                if (ec == std::errc{} && end != digits.data()) mask = static_cast<mode_t>(value & 0777);
            }
        }
    }
    return new_file_mode & ~mask;
}

// A write into the user's folder is finished, or its temporary file removed, before the program
// ends; once the end has begun, none starts.
std::optional<platform::LastingWork::Hold> hold_until_written() { return platform::lasting_work().hold(); }

}  // namespace

std::error_code write_new_file(const std::filesystem::path& destination, std::string_view bytes) {
    auto hold = hold_until_written();
    if (!hold) return std::make_error_code(std::errc::operation_canceled);
    platform::NewFile file;
    if (auto error = file.create_beside(destination, new_file_mode)) return error;
    if (auto error = file.write(bytes)) return error;
    hold->checkpoint();
    if (auto error = file.close(platform::Sync::yes)) return error;
    return file.rename_to(destination);
}

std::error_code save_staged_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
    auto hold = hold_until_written();
    if (!hold) return std::make_error_code(std::errc::operation_canceled);
    // The staged file lies in the program's own folder, this user's alone; before it takes the
    // user's name it gets the permissions a new file of the user gets, which a copy carries along.
    ::chmod(source.c_str(), default_file_mode());
    hold->checkpoint();
    return move_or_copy_file(source, destination);
}

void save_through_dialog(platform::App app, std::string window, std::string file_name,
                         std::shared_ptr<const std::string> bytes, SaveCommand command, CommandDone done) {
    std::string proposed = file_name;
    ask_save_destination(std::move(app), std::move(window), std::move(proposed),
                         [bytes = std::move(bytes), file_name = std::move(file_name), command,
                          done = std::move(done), failure = std::string()](
                             SaveDialogAnswer answer, bool failed_before) mutable -> std::optional<std::string> {
        const std::string prefix(command.log_prefix);
        switch (answer.kind) {
            case SaveDialogAnswer::Kind::closed:
                // No panel could be shown: after a place that failed, that failure is the answer.
                done(std::unexpected(failed_before ? failure : std::string(channel_closed_error)));
                return std::nullopt;
            case SaveDialogAnswer::Kind::cancelled:
                // Also after a place that failed: the user has seen why and let the file go, so
                // the page hears of a cancel, not of an error it would try to make up for.
                log::out(prefix + " Cancelled for " + log::page_text(file_name));
                done(false);
                return std::nullopt;
            case SaveDialogAnswer::Kind::chosen: break;
        }
        std::string reason;
        if (auto destination = local_destination(answer.destination); !destination) {
            reason = not_a_local_path;
            failure = std::move(destination.error());
        } else if (std::error_code error = write_new_file(*destination, *bytes)) {
            reason = error.message();
            failure = command.write_error(error);
        } else {
            std::string saved = prefix + " Saved " + log::page_text(file_name);
            if (command.log_size) saved += " (" + std::to_string(bytes->size()) + " bytes)";
            log::out(saved);
            done(true);
            return std::nullopt;
        }
        // The user is asked again; the page hears of the failure only if no panel can be shown.
        log::err(prefix + " " + failure);
        return reason;
    });
}

}  // namespace quillaret::downloads
