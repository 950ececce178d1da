// What the download tests share: a temporary folder, captured log streams, and a headless
// application whose save dialog the test answers the way the real one does, from a thread of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "downloads/commands.hpp"
#include "support/headless_app.hpp"

namespace quillaret::downloads::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-dl-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The process's file-creation mask, read back without changing it for good.
inline mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The files directly inside a folder, by name.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Standard output and error of everything between construction and take().
class Captured {
public:
    Captured() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~Captured() {
        if (!m_taken) take();
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    void take() {
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        m_taken = true;
    }
    std::string out;
    std::string err;

private:
    bool m_taken = false;
};

class DownloadFixture : public ::testing::Test {
protected:
    quillaret::testing::HeadlessApp h;
    TempDir dir;

    // The save panels asked for so far, by proposed name.
    std::vector<std::string> dialog_names() {
        return h.backend->with_state([](platform::headless::HeadlessBackend& b) {
            std::vector<std::string> names;
            for (const auto& dialog : b.save_dialogs) names.push_back(dialog.file_name);
            return names;
        });
    }

    // The user answers panel `index` (a path converts to a destination): the callback runs on a
    // thread of its own, as the real dialog's does, and everything it starts on the task runtime
    // is waited for.
    void answer_dialog(std::size_t index, std::optional<platform::SaveDestination> choice) {
        platform::SaveDialogCallback callback = h.backend->with_state(
            [&](platform::headless::HeadlessBackend& b) { return std::move(b.save_dialogs.at(index).callback); });
        ASSERT_TRUE(callback) << "panel " << index << " was answered already";
        std::thread([&] { callback(std::move(choice)); }).join();
        h.backend->join_tasks();
    }

    // The windows the save panels asked for so far were to open over.
    std::vector<std::string> dialog_windows() {
        return h.backend->with_state([](platform::headless::HeadlessBackend& b) {
            std::vector<std::string> windows;
            for (const auto& dialog : b.save_dialogs) windows.push_back(dialog.window);
            return windows;
        });
    }

    // The messages shown so far: window, text, detail.
    struct Shown {
        std::string window;
        std::string text;
        std::string detail;
        friend bool operator==(const Shown&, const Shown&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
            return out << shown.window << ": " << shown.text << " / " << shown.detail;
        }
    };
    std::vector<Shown> messages() {
        return h.backend->with_state([](platform::headless::HeadlessBackend& b) {
            std::vector<Shown> shown;
            for (const auto& message : b.messages) shown.push_back({message.window, message.text, message.detail});
            return shown;
        });
    }

    // The user closes message `index`: what that starts runs here, as on the main thread, and
    // everything it starts on the task runtime is waited for.
    void close_message(std::size_t index) {
        std::function<void()> closed = h.backend->with_state(
            [&](platform::headless::HeadlessBackend& b) { return std::move(b.messages.at(index).closed); });
        ASSERT_TRUE(closed) << "message " << index << " was closed already";
        closed();
        closed = nullptr;
        h.backend->join_tasks();
    }

    // A window of the headless model, for the panels and messages that open over it.
    void open_window(const std::string& label) {
        platform::WindowConfig window;
        window.label = label;
        ASSERT_TRUE(h.backend->create_window(window));
    }
};

// Places a save cannot write to, each with the reason the system gives and the error's code. A
// folder without write permission stops everyone but the superuser, whom it does not stop (tests
// may run as root): it is tried only where writing into it really fails, as access(2) tells. A
// folder that is in fact a regular file stops everyone, root included.
struct UnwritablePlace {
    std::string name;
    fs::path folder;
    std::errc error;
    std::string reason() const { return std::make_error_code(error).message(); }
};

inline std::vector<UnwritablePlace> unwritable_places(const fs::path& root) {
    std::vector<UnwritablePlace> places;
    const fs::path read_only = root / "read-only";
    fs::create_directories(read_only);
    fs::permissions(read_only, fs::perms(0555));
    if (::access(read_only.c_str(), W_OK) != 0) {
        places.push_back({"a read-only folder", read_only, std::errc::permission_denied});
    }
    write_file(root / "a-file", "in the way");
    places.push_back({"a folder that is a file", root / "a-file", std::errc::not_a_directory});
    return places;
}

// The outcome of one of the two commands, once given.
struct Outcome {
    std::shared_ptr<std::promise<CommandResult>> promise = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> future = promise->get_future();

    CommandDone done() {
        return [promise = promise](CommandResult result) { promise->set_value(std::move(result)); };
    }
    bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    CommandResult get() { return future.get(); }
};

}  // namespace quillaret::downloads::testing
