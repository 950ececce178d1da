#include <memory>
#include <utility>

#include "downloads/commands.hpp"
#include "downloads/filename.hpp"
#include "downloads/save_file.hpp"
#include "downloads/save_handover.hpp"
#include "platform/base64/base64.hpp"
#include "platform/log.hpp"

namespace quillaret::downloads {

void save_blob_download(platform::App app, std::string window, std::string filename,
                        std::string data_base64, CommandDone done) {
    // The length test comes first and costs nothing: nothing larger is decoded.
    if (data_base64.size() > max_blob_base64_chars) {
        return done(std::unexpected(std::string("Download payload exceeds 100 MiB safety limit")));
    }
    auto bytes = std::make_shared<std::string>();
    if (auto error = base64::decode(data_base64, *bytes)) {
        return done(std::unexpected("Invalid base64 payload: " + error->message));
    }
    // The text is no longer needed while the user chooses.
    std::string().swap(data_base64);

    std::string proposed = fit_filename(sanitize_filename(filename));
    ask_save_destination(std::move(app), std::move(window), proposed,
                         [bytes, proposed, done = std::move(done)](SaveDialogAnswer answer) {
        switch (answer.kind) {
            case SaveDialogAnswer::Kind::closed:
                return done(std::unexpected(std::string(channel_closed_error)));
            case SaveDialogAnswer::Kind::cancelled:
                log::out("[desktop][blob-download] Cancelled for " + log::page_text(proposed));
                return done(false);
            case SaveDialogAnswer::Kind::chosen: break;
        }
        auto destination = local_destination(answer.destination);
        if (!destination) return done(std::unexpected(std::move(destination.error())));
        if (std::error_code error = write_new_file(*destination, *bytes)) {
            return done(std::unexpected("Failed writing file: " + error.message()));
        }
        log::out("[desktop][blob-download] Saved " + log::page_text(proposed));
        done(true);
    });
}

}  // namespace quillaret::downloads
