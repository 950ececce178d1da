// The first instance's hand-over listener under clients that a buggy or hostile local process
// makes: slow ones, silent ones, and messages it must refuse. A later launch, a process of its
// own, must still get through, and the running instance must be left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"

namespace quillaret::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view identifier = "com.example.listener";
constexpr char ack_byte = '\x06';

class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits up to `limit` for the peer to answer or hang up: the answer byte, 0 when it hung up
// without one, -1 when it neither answered nor hung up in time.
int answer_of(const Socket& client, std::chrono::seconds limit) {
    timeval timeout{};
    timeout.tv_sec = limit.count();
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    for (;;) {
        const ssize_t got = ::recv(client.get(), &byte, 1, 0);
        if (got == 1) return static_cast<unsigned char>(byte);
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        return errno == ECONNRESET ? 0 : -1;
    }
}

// Sends as much of `bytes` as the listener takes; false when it stopped taking them.
bool send_all(const Socket& client, std::string_view bytes) {
    timeval timeout{};
    timeout.tv_sec = 10;
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    while (!bytes.empty()) {
        const ssize_t sent = ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

long resident_kib() {
    long pages_total = 0;
    long pages_resident = 0;
    std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
    return pages_resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class Listener : public ::testing::Test {
protected:
    Listener() {
        std::string pattern = (fs::temp_directory_path() / "quillaret-listener-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~Listener() override {
        first.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void SetUp() override {
        auto claim = claim_single_instance_in(dir, identifier, {{"first"}, "/"},
                                              [this](SingleInstanceMessage message) {
                                                  std::lock_guard lock(mutex);
                                                  received.push_back(std::move(message));
                                              });
        ASSERT_TRUE(claim) << claim.error().message;
        ASSERT_FALSE(claim->handed_over);
        ASSERT_TRUE(claim->listener);
        first = std::move(claim->listener);
    }

    fs::path socket_path() const { return dir / (std::string(identifier) + ".sock"); }
    fs::path lock_path() const { return dir / (std::string(identifier) + ".lock"); }

    Socket connect() const {
        Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path().c_str());
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        return client;
    }

    // A later launch of the program, a process of its own; its exit status.
    int launch(const std::string& argument) const {
        const std::string command = std::string("'") + QUILLARET_LAUNCH_HELPER + "' '" +
                                    dir.string() + "' " + std::string(identifier) + " '" +
                                    argument + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::vector<std::string>> arguments_received() {
        std::lock_guard lock(mutex);
        std::vector<std::vector<std::string>> all;
        for (const auto& message : received) {
            std::vector<std::string> args;
            // A huge argument is shown by its size: a failure message must stay readable.
            for (const std::string& arg : message.args) {
                if (arg.size() <= 80) {
                    args.push_back(arg);
                    continue;
                }
                // Appended piece by piece: GCC 12 at -O3 takes "<" + to_string(...) for an
                // overlapping copy.
                std::string size(1, '<');
                size.append(std::to_string(arg.size())).append(" bytes>");
                args.push_back(std::move(size));
            }
            all.push_back(std::move(args));
        }
        return all;
    }

    bool wait_for_messages(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex);
                if (received.size() >= count) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path dir;
    std::unique_ptr<SingleInstanceListener> first;
    std::mutex mutex;
    std::vector<SingleInstanceMessage> received;
};

TEST_F(Listener, ASlowClientIsCutOffWhileASecondLaunchGetsThrough) {
    Socket slow = connect();
    // A byte every 4 s: each one would restart a per-read timeout, so only a deadline for the
    // whole message ends it. Between bytes the client waits for the listener to hang up.
    std::atomic<bool> cut_off{false};
    std::thread dawdler([&] {
        const std::string message = encode_single_instance_message({{"slow"}, "/"});
        for (char byte : message) {
            if (::send(slow.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                cut_off = true;
                return;
            }
            pollfd hang_up{slow.get(), POLLRDHUP, 0};
            ::poll(&hang_up, 1, 4000);
        }
    });

    EXPECT_EQ(launch("quillaret://after-the-slow-one"), 0);
    EXPECT_TRUE(wait_for_messages(1));
    EXPECT_EQ(answer_of(slow, 10s), 0) << "hung up on, without an answer";
    dawdler.join();
    EXPECT_TRUE(cut_off);
    EXPECT_EQ(arguments_received(),
              (std::vector<std::vector<std::string>>{{"quillaret://after-the-slow-one"}}));
}

TEST_F(Listener, IdleConnectionsDoNotShutOutASecondLaunch) {
    // More silent clients than the listener reads at once.
    std::vector<Socket> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connect());

    EXPECT_EQ(launch("quillaret://after-the-idle-ones"), 0);
    EXPECT_TRUE(wait_for_messages(1));
    // Each is hung up on by its deadline at the latest: none holds anything for long.
    for (const Socket& client : idle) EXPECT_EQ(answer_of(client, 10s), 0);
    EXPECT_EQ(arguments_received(),
              (std::vector<std::vector<std::string>>{{"quillaret://after-the-idle-ones"}}));
}

TEST_F(Listener, RefusedMessagesChangeNothing) {
    const std::string valid = encode_single_instance_message({{"a", "b"}, "/home"});
    struct Row {
        std::string name;
        std::string bytes;
    };
    const Row rows[] = {
        {"empty", ""},
        {"not JSON", "nonsense"},
        {"cut short", valid.substr(0, valid.size() / 2)},
        {"trailing bytes", valid + "x"},
        {"an argument not text", R"({"args":[1],"cwd":"/"})"},
        {"no working folder", R"({"args":["a"]})"},
        {"a NUL in an argument", std::string(R"({"args":["a)") + '\0' + R"("],"cwd":"/"})"},
        {"oversized", encode_single_instance_message({{std::string(2 << 20, 'a')}, "/"})},
    };
    for (const Row& row : rows) {
        Socket client = connect();
        (void)send_all(client, row.bytes);  // an oversized one is cut off while it is sent
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(answer_of(client, 10s), 0) << row.name << ": hung up on without an answer";
    }
    // The launch that follows is the only one the running instance sees.
    EXPECT_EQ(launch("quillaret://still-answering"), 0);
    EXPECT_TRUE(wait_for_messages(1));
    EXPECT_EQ(arguments_received(),
              (std::vector<std::vector<std::string>>{{"quillaret://still-answering"}}));
}

TEST_F(Listener, AHugeMessageIsCutOffAndItsMemoryGivenBack) {
    // Many tiny values: a reader that takes it whole and parses it holds hundreds of megabytes.
    std::string huge = R"({"cwd":"/","args":[)";
    while (huge.size() < (7u << 20)) huge += R"("",)";
    huge += R"(""]})";
    const long before = resident_kib();
    for (int i = 0; i < 4; ++i) {
        Socket client = connect();
        EXPECT_FALSE(send_all(client, huge)) << "the listener stops taking bytes past its bound";
        EXPECT_EQ(answer_of(client, 10s), 0);
    }
    EXPECT_EQ(launch("quillaret://after-the-huge-ones"), 0);
    EXPECT_TRUE(wait_for_messages(1));
    EXPECT_LT(resident_kib() - before, 16L << 10) << "KiB still held";
}

TEST_F(Listener, ALaunchWhoseArgumentsCannotTravelIsRefusedAtOnce) {
    auto second = claim_single_instance_in(dir, identifier, {{std::string(2 << 20, 'a')}, "/"},
                                           nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "the arguments are too long to hand over");
    EXPECT_EQ(launch("quillaret://afterwards"), 0);
    EXPECT_TRUE(wait_for_messages(1));
}

TEST_F(Listener, EndingRemovesTheSocketAndTheLockAndTheNextStartIsFirst) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock_path())));
    first.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_path())));
    // No one is there to take it: the launch becomes the first instance itself.
    EXPECT_EQ(launch("quillaret://alone"), 2);
}

// Another local user who can write to the temporary folder plants the fallback folder before
// the program starts (XDG_RUNTIME_DIR being unusable): the program must neither use it nor run
// without the service, which would let a second instance run beside the first.
TEST(SingleInstanceFolder, APlantedFallbackFolderStopsTheProgramWithAClearMessage) {
    std::string pattern = (fs::temp_directory_path() / "quillaret-planted-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path tmp = pattern;
    const std::string id = "com.example.planted";
    const fs::path fallback = tmp / (id + "-" + std::to_string(geteuid()));
    const fs::path elsewhere = tmp / "ours";  // a private folder of this user, reached by a link
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    fs::create_directory(tmp / "open-runtime");
    fs::permissions(tmp / "open-runtime", fs::perms::all);

    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    std::vector<Case> cases = {
        {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere, fallback); }},
        {"a folder others may enter",
         [&] {
             fs::create_directory(fallback);
             fs::permissions(fallback, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
         }},
        {"a folder anyone may write to",
         [&] {
             fs::create_directory(fallback);
             fs::permissions(fallback, fs::perms::all);
         }},
        {"a file", [&] { std::ofstream(fallback) << "x"; }},
    };
    if (geteuid() == 0) {
        // Only root can make a folder of another user's here.
        cases.push_back({"a private folder of another user", [&] {
                             fs::create_directory(fallback);
                             fs::permissions(fallback, fs::perms::owner_all);
                             ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
                         }});
    }
    // XDG_RUNTIME_DIR unusable in each of its ways: missing, relative, open to others.
    const std::vector<std::optional<std::string>> runtimes = {std::nullopt, std::string("run/user"),
                                                              (tmp / "open-runtime").string()};
    for (const Case& c : cases) {
        for (const auto& runtime : runtimes) {
            SCOPED_TRACE(std::string(c.what) + ", XDG_RUNTIME_DIR " + runtime.value_or("unset"));
            std::error_code ignored;
            fs::remove_all(fallback, ignored);
            ASSERT_NO_FATAL_FAILURE(c.plant());
            const auto env = [&](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_RUNTIME_DIR") return runtime;
                if (name == "TMPDIR") return tmp.string();
                return std::nullopt;
            };
            std::atomic<int> handed{0};
            auto claim = claim_single_instance(id, {{"first"}, "/"}, [&](SingleInstanceMessage) { ++handed; }, env);
            ASSERT_FALSE(claim);
            EXPECT_TRUE(claim.error().message.starts_with("no private folder for the single-instance socket: " +
                                                          fallback.string() + " is not a folder of this user's alone"))
                << claim.error().message;
            EXPECT_NE(claim.error().message.find("XDG_RUNTIME_DIR"), std::string::npos);
            // Nothing was put into the planted folder, nor where its link leads.
            EXPECT_TRUE(fs::is_empty(elsewhere));
            if (fs::is_directory(fs::symlink_status(fallback))) {
                EXPECT_TRUE(fs::is_empty(fallback));
            }
            EXPECT_EQ(handed.load(), 0);
        }
    }

    // With nothing planted the folder is made the user's alone, and a second launch hands over.
    std::error_code ignored;
    fs::remove_all(fallback, ignored);
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "TMPDIR") return tmp.string();
        return std::nullopt;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SingleInstanceMessage> received;
    auto first = claim_single_instance(id, {{"first"}, "/"},
                                       [&](SingleInstanceMessage message) {
                                           std::lock_guard lock(mutex);
                                           received.push_back(std::move(message));
                                           arrived.notify_all();
                                       },
                                       env);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over);
    ASSERT_TRUE(first->listener);
    struct stat info {};
    ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    auto second = claim_single_instance(id, {{"second", "quillaret://x"}, "/"}, nullptr, env);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !received.empty(); }));
        EXPECT_EQ(received.front().args, (std::vector<std::string>{"second", "quillaret://x"}));
    }
    first->listener.reset();
    fs::remove_all(tmp, ignored);
}

}  // namespace
}  // namespace quillaret::platform
