// The two page commands that save files: `download_api_pdf` fetches a PDF document of the
// application's API with the user's bearer token, `save_blob_download` saves content a page
// script holds. Both run as tasks, ask the save dialog for the destination and answer `done`
// exactly once: true when the file was written, false when the user cancelled, or the error
// text for the page. No thread waits while the save dialog is open. Every proposed name fits
// a file system (fit_filename).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace quillaret::downloads {

using CommandResult = std::expected<bool, std::string>;
using CommandDone = std::function<void(CommandResult)>;

// ---- the API document command

inline constexpr std::uint64_t max_pdf_bytes = 104'857'600;
inline constexpr std::string_view default_pdf_name = "Monatsbericht.pdf";

struct PdfFetchSettings {
    std::string api_host;  // the only host accepted, compared ignoring ASCII case
    std::chrono::milliseconds deadline{std::chrono::seconds(90)};
    std::filesystem::path ca_file;  // empty: the system's trust store
};
// The deployment's API host, 90 seconds, the system's trust store.
PdfFetchSettings default_pdf_fetch_settings();

struct FetchedPdf {
    std::string body;
    std::string file_name;  // sanitized, proposed in the save dialog
};

// Checks the URL, logs "Fetching", sends the request and checks the answer: everything of the
// command before the save dialog. Fails with the page's error text.
std::expected<FetchedPdf, std::string> fetch_api_pdf(std::string_view url,
                                                     const std::optional<std::string>& bearer_token,
                                                     const PdfFetchSettings& settings);

// "Failed writing PDF: " and the operating system's description.
std::string map_pdf_write_error(std::error_code error);

// `window` is the label of the window whose page called: the save panel opens over it.
void download_api_pdf(platform::App app, std::string window, std::string url,
                      std::optional<std::string> bearer_token, CommandDone done,
                      const PdfFetchSettings& settings = default_pdf_fetch_settings());

// ---- the page-file command

// 104,857,600 times 4 divided by 3, plus 16.
inline constexpr std::size_t max_blob_base64_chars = 139'810'149;

// `window` is the label of the window whose page called: the save panel opens over it.
void save_blob_download(platform::App app, std::string window, std::string filename,
                        std::string data_base64, CommandDone done);

}  // namespace quillaret::downloads
