#include <memory>
#include <utility>

#include "downloads/commands.hpp"
#include "downloads/filename.hpp"
#include "downloads/save_file.hpp"
#include "platform/base64/base64.hpp"

namespace quillaret::downloads {

namespace {

std::string write_error(std::error_code error) { return "Failed writing file: " + error.message(); }

}  // namespace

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

    save_through_dialog(std::move(app), std::move(window), fit_filename(sanitize_filename(filename)),
                        std::move(bytes), SaveCommand{"[desktop][blob-download]", write_error, false},
                        std::move(done));
}

}  // namespace quillaret::downloads
