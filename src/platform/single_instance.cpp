#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/boundary.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/paths.hpp"
#include "platform/posix_io.hpp"

namespace quillaret::platform {

namespace {

constexpr char ack_byte = '\x06';
// A message is the arguments and the working folder: far below this, however long the links.
constexpr std::size_t max_message_bytes = 1u << 20;
constexpr int io_timeout_ms = 5000;
// Each connection must deliver its whole message within this time of being accepted; a client
// that dawdles or never sends is dropped, so that it holds nothing for long.
constexpr auto connection_deadline = std::chrono::seconds(3);
// Connections read at once; a further one pushes out the oldest, so that idle clients can never
// shut out a later launch.
constexpr std::size_t max_connections = 32;
// How long a later process keeps trying to reach a first instance that holds the lock but is
// not listening yet (it may be starting up at the same moment).
constexpr auto reach_deadline = std::chrono::seconds(5);
constexpr std::string_view not_answering = "another instance of the program is running but does not answer";

using Fd = FileDescriptor;


bool peer_is_this_user(int fd) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == geteuid();
}

void set_timeouts(int fd) {
    struct timeval timeout {};
    timeout.tv_sec = io_timeout_ms / 1000;
    timeout.tv_usec = (io_timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}


enum class Reach { handed_over, nobody_listening, failed };

// One attempt to hand the message to a listening first instance.
Reach hand_over(const std::filesystem::path& socket_path, const std::string& payload) {
    sockaddr_un address{};
    if (!fill_address(socket_path, address)) return Reach::failed;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Reach::failed;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return (errno == ECONNREFUSED || errno == ENOENT) ? Reach::nobody_listening
                                                          : Reach::failed;
    }
    // A socket of another user in our place is not our first instance: our arguments (which
    // may carry links with secrets) are not given to it.
    if (!peer_is_this_user(fd.get())) return Reach::failed;
    set_timeouts(fd.get());
    if (write_all(fd.get(), payload)) return Reach::failed;
    ::shutdown(fd.get(), SHUT_WR);
    char answer = 0;
    for (;;) {
        ssize_t got = ::recv(fd.get(), &answer, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        return (got == 1 && answer == ack_byte) ? Reach::handed_over : Reach::failed;
    }
}

// Whether the lock file descriptor still is the file at `path`: a first instance removes the
// file as it ends, and a lock taken on the removed file would let two processes be first.
bool is_current_lock(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}


}  // namespace

struct ListenerAccess {
    // Takes over the lock and the listening socket and starts serving.
    static Result<std::unique_ptr<SingleInstanceListener>> start(std::filesystem::path socket_path,
                                                                 std::filesystem::path lock_path,
                                                                 Fd& lock, Fd& listener,
                                                                 SecondLaunchHandler handler) {
        std::unique_ptr<SingleInstanceListener> result(new SingleInstanceListener());
        if (::pipe2(result->m_stop_pipe, O_CLOEXEC) != 0) return fail(std::string("cannot create a pipe: ") + errno_text(errno));
        result->m_socket_path = std::move(socket_path);
        result->m_lock_path = std::move(lock_path);
        result->m_lock_fd = lock.release();
        result->m_listen_fd = listener.release();
        // Should the listener itself fail, it stops serving and the program goes on.
        result->m_thread = std::thread([self = result.get(), handler = std::move(handler)]() mutable {
            guard_boundary("deep-link", "the hand-over listener", [&] { self->serve(std::move(handler)); });
        });
        return result;
    }
};

std::string encode_single_instance_message(const SingleInstanceMessage& message) {
    nlohmann::json body = {{"args", message.args}, {"cwd", message.cwd}};
    // Arguments that are not UTF-8 cannot travel as JSON text; they arrive with U+FFFD.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SingleInstanceMessage> decode_single_instance_message(std::string_view text) {
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    auto args = body.find("args");
    auto cwd = body.find("cwd");
    if (args == body.end() || !args->is_array() || cwd == body.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    SingleInstanceMessage message;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        message.args.push_back(arg.get<std::string>());
    }
    message.cwd = cwd->get<std::string>();
    return message;
}

Result<std::filesystem::path> single_instance_directory(std::string_view identifier,
                                                        const paths::Environment& env) {
    if (!paths::is_valid_identifier(identifier)) return fail("invalid application identifier");
    if (env) {
        if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() &&
                                                   runtime->front() == '/') {
            std::filesystem::path dir(*runtime);
            if (paths::is_private_folder(dir)) return dir;
        }
    }
    std::filesystem::path temp = "/tmp";
    if (env) {
        if (auto tmpdir = env("TMPDIR"); tmpdir && !tmpdir->empty() && tmpdir->front() == '/') {
            temp = *tmpdir;
        }
    }
    std::filesystem::path dir =
        temp / (std::string(identifier) + "-" + std::to_string(static_cast<unsigned>(geteuid())));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + dir.string() + ": " + errno_text(errno));
    }
    // An existing folder must be ours and closed to others; anything else (a folder planted by
    // another user, one others may enter, a symbolic link) is not used.
    if (!paths::is_private_folder(dir)) {
        return fail(dir.string() + " is not a folder of this user's alone (owner, mode 0700, no link)");
    }
    return dir;
}

Result<SingleInstanceClaim> claim_single_instance_in(const std::filesystem::path& directory,
                                                     std::string_view identifier,
                                                     const SingleInstanceMessage& message,
                                                     SecondLaunchHandler on_second_launch) {
    std::filesystem::path socket_path = directory / (std::string(identifier) + ".sock");
    std::filesystem::path lock_path = directory / (std::string(identifier) + ".lock");
    sockaddr_un address{};
    if (!fill_address(socket_path, address)) return fail("socket path too long: " + socket_path.string());

    const std::string payload = encode_single_instance_message(message);
    // The first instance would refuse it: say so here rather than wait for an answer that
    // never comes.
    if (payload.size() > max_message_bytes) return fail("the arguments are too long to hand over");
    const auto deadline = std::chrono::steady_clock::now() + reach_deadline;
    Fd lock;
    for (;;) {
        lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0) return fail("cannot open " + lock_path.string() + ": " + errno_text(errno));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            if (is_current_lock(lock.get(), lock_path)) break;  // this process is the first
            continue;  // taken just as the first instance removed it: try the new file
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return fail("cannot lock " + lock_path.string() + ": " + errno_text(errno));
        Reach reach = hand_over(socket_path, payload);
        if (reach == Reach::handed_over) return SingleInstanceClaim{true, nullptr};
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(std::string(not_answering));
        }
        ::usleep(50 * 1000);
    }

    // The lock is ours: whatever socket lies there was left by a process that has ended.
    ::unlink(socket_path.c_str());
    // Non-blocking, so that a client gone between the poll and the accept costs no wait.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return fail(std::string("cannot create a socket: ") + errno_text(errno));
    // Only this user may connect at all; the peer check stays as the real guard.
    mode_t old_mask = ::umask(077);
    int bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) return fail("cannot bind " + socket_path.string() + ": " + errno_text(errno));
    if (::listen(listener.get(), 16) != 0) return fail(std::string("cannot listen: ") + errno_text(errno));

    auto started = ListenerAccess::start(socket_path, lock_path, lock, listener,
                                         std::move(on_second_launch));
    if (!started) return std::unexpected(started.error());
    return SingleInstanceClaim{false, std::move(*started)};
}

Result<SingleInstanceClaim> claim_single_instance(std::string_view identifier,
                                                  const SingleInstanceMessage& message,
                                                  SecondLaunchHandler on_second_launch,
                                                  const paths::Environment& env) {
    // Without a folder that is this user's alone there is no way to tell whether this process
    // is the first: running anyway would let anyone who can plant that folder start a second
    // instance beside the first. So the program does not start.
    auto directory = single_instance_directory(identifier, env);
    if (!directory) {
        return fail("no private folder for the single-instance socket: " + directory.error().message +
                    "; set XDG_RUNTIME_DIR to a folder of this user's alone (mode 0700)");
    }
    auto claim = claim_single_instance_in(*directory, identifier, message,
                                          std::move(on_second_launch));
    if (!claim && claim.error().message != not_answering) {
        return fail("the single-instance service cannot start: " + claim.error().message);
    }
    return claim;
}

Result<SingleInstanceClaim> claim_single_instance(std::string_view identifier,
                                                  const SingleInstanceMessage& message,
                                                  SecondLaunchHandler on_second_launch) {
    return claim_single_instance(identifier, message, std::move(on_second_launch),
                                 paths::process_environment());
}

namespace {

// A client being read: its socket, what it has sent so far, and when it must be done.
struct Connection {
    Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
};

enum class Progress { reading, complete, refused };

// Reads what the client has sent without waiting for more.
Progress read_available(Connection& connection) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::reading;
            return Progress::refused;
        }
        if (got == 0) return Progress::complete;
        if (connection.data.size() + static_cast<std::size_t>(got) > max_message_bytes) {
            return Progress::refused;
        }
        connection.data.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

void SingleInstanceListener::serve(SecondLaunchHandler handler) {
    using Clock = std::chrono::steady_clock;
    // Every client is read as its bytes arrive, none waited for: a slow or silent one holds
    // only its own slot until its deadline, while the others are served.
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        bool finished_any =
            std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; }) > 0;
        int timeout_ms = -1;
        for (const Connection& c : connections) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
        }
        fds.assign({{m_listen_fd, POLLIN, 0}, {m_stop_pipe[0], POLLIN, 0}});
        for (const Connection& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;

        // Whole messages are taken off the list before their handler runs; so are refused ones,
        // and what they took is given back.
        std::vector<SingleInstanceMessage> messages;
        std::vector<Connection> still_reading;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            const Progress progress =
                fds[i + 2].revents != 0 ? read_available(connection) : Progress::reading;
            if (progress == Progress::reading) {
                still_reading.push_back(std::move(connection));
                continue;
            }
            finished_any = true;
            if (progress == Progress::refused) continue;
            std::optional<SingleInstanceMessage> message = decode_single_instance_message(connection.data);
            if (!message) continue;  // malformed or cut short: nothing happens
            const char ack = ack_byte;
            // The client waits for this one byte with an empty buffer ahead of it.
            if (::send(connection.fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) continue;
            messages.push_back(std::move(*message));
        }
        connections = std::move(still_reading);
        // A large message, refused or not, leaves the heap grown; give it back rather than
        // hold it for good.
        if (finished_any) ::malloc_trim(0);

        if (fds[0].revents & POLLIN) {
            Fd accepted(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (accepted.get() >= 0 && peer_is_this_user(accepted.get())) {  // another user: not served
                if (connections.size() >= max_connections) connections.erase(connections.begin());
                connections.push_back({std::move(accepted), {}, Clock::now() + connection_deadline});
            }
        }
        for (SingleInstanceMessage& message : messages) {
            if (handler) {
                guard_boundary("deep-link", "the hand-over of a second launch",
                               [&] { handler(std::move(message)); });
            }
        }
    }
}

SingleInstanceListener::~SingleInstanceListener() {
    if (m_stop_pipe[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] ssize_t ignored = ::write(m_stop_pipe[1], &stop, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_listen_fd >= 0) {
        ::unlink(m_socket_path.c_str());
        ::close(m_listen_fd);
    }
    for (int fd : m_stop_pipe) {
        if (fd >= 0) ::close(fd);
    }
    if (m_lock_fd >= 0) {
        // Removed while still held, so that no later process takes a lock on it; one that
        // opened it just before sees, once it holds it, that it is gone and opens a new one.
        if (is_current_lock(m_lock_fd, m_lock_path)) ::unlink(m_lock_path.c_str());
        ::close(m_lock_fd);
    }
}

}  // namespace quillaret::platform
