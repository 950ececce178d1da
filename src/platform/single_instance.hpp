// The single-instance service: the first process of a user listens on a Unix-domain socket in
// a private folder; a later one hands its arguments and working directory over and ends.
//
// A lock file decides which process is the first, so that two processes started together cannot
// both become it and a socket left behind by a crash is recognised as stale. Both ends check the
// other's user id (SO_PEERCRED): processes of another user are neither served nor trusted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace quillaret::platform {

struct SingleInstanceMessage {
    std::vector<std::string> args;
    std::string cwd;
};
using SecondLaunchHandler = std::function<void(SingleInstanceMessage)>;

// Listens while it lives; the handler runs on its own thread, one message after the other.
// Clients are read side by side without waiting on any one of them: a message must arrive whole
// within a few seconds and stay within 1 MiB, else it is dropped and changes nothing. Ending, it
// removes its socket and lock file. Destroy it only on a thread that the handler never waits for.
class SingleInstanceListener {
public:
    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    const std::filesystem::path& socket_path() const { return m_socket_path; }

private:
    friend struct ListenerAccess;
    SingleInstanceListener() = default;
    void serve(SecondLaunchHandler handler);

    std::filesystem::path m_socket_path;
    std::filesystem::path m_lock_path;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    int m_stop_pipe[2] = {-1, -1};
    std::thread m_thread;
};

struct SingleInstanceClaim {
    bool handed_over = false;  // another instance took the message: this process should end
    // The listener of the first instance; none when `handed_over`.
    std::unique_ptr<SingleInstanceListener> listener;
};

// The folder for the socket: $XDG_RUNTIME_DIR when it is an absolute path to a folder of this
// user that no one else may enter (not a link), else a folder "<identifier>-<uid>" of mode 0700
// under $TMPDIR (when absolute) or /tmp, created when missing and refused when it is not this
// user's private folder (another owner, any access for others, a link).
Result<std::filesystem::path> single_instance_directory(std::string_view identifier,
                                                        const paths::Environment& env);

Result<SingleInstanceClaim> claim_single_instance_in(const std::filesystem::path& directory,
                                                     std::string_view identifier,
                                                     const SingleInstanceMessage& message,
                                                     SecondLaunchHandler on_second_launch);

// The whole service for the real program, its folder found in `env` (the process environment
// when not given). It fails closed: without a private folder, or when the socket cannot be set
// up, or when a first instance is alive but never answers, the error says why and the program
// must not start, since it could not keep a second instance from running beside the first.
Result<SingleInstanceClaim> claim_single_instance(std::string_view identifier,
                                                  const SingleInstanceMessage& message,
                                                  SecondLaunchHandler on_second_launch,
                                                  const paths::Environment& env);
Result<SingleInstanceClaim> claim_single_instance(std::string_view identifier,
                                                  const SingleInstanceMessage& message,
                                                  SecondLaunchHandler on_second_launch);

// The wire form of a message, and its reading; exposed for tests.
std::string encode_single_instance_message(const SingleInstanceMessage& message);
std::optional<SingleInstanceMessage> decode_single_instance_message(std::string_view text);

}  // namespace quillaret::platform
