// The single-instance service between processes: the hand-over message, the second process,
// stale sockets, peers of another user and the folder the socket lives in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.hpp"
#include "unit_support.hpp"

using namespace quillaret::platform;
using namespace std::chrono_literals;
using quillaret::gtk_testing::wait_until;

namespace {

// A private folder of the test's own, removed with all in it when the test ends, passed or not.
class FreshDir {
public:
    explicit FreshDir(const std::string& name)
        : m_path(std::filesystem::temp_directory_path() /
                 ("quillaret-gtk-unit-" + name + "-" + std::to_string(getpid()))) {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
    }
    ~FreshDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FreshDir(const FreshDir&) = delete;
    FreshDir& operator=(const FreshDir&) = delete;

    operator const std::filesystem::path&() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    std::string string() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

FreshDir fresh_dir(const std::string& name) { return FreshDir(name); }

}  // namespace

// ---- single instance

namespace {

struct Received {
    std::mutex mutex;
    std::vector<SingleInstanceMessage> messages;
    std::thread::id thread;
    void add(SingleInstanceMessage message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        thread = std::this_thread::get_id();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

}  // namespace

TEST(SingleInstance, MessageRoundTrip) {
    SingleInstanceMessage message{{"/usr/bin/quillaret-desktop", "quillaret://a?b=c", "ä"}, "/home/x"};
    auto decoded = decode_single_instance_message(encode_single_instance_message(message));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
    EXPECT_FALSE(decode_single_instance_message("{\"args\":[1],\"cwd\":\"/\"}"));
    EXPECT_FALSE(decode_single_instance_message("{\"args\":[]}"));
    EXPECT_FALSE(decode_single_instance_message("nonsense"));
}

TEST(SingleInstance, SecondProcessHandsOverAndExitsZero) {
    auto dir = fresh_dir("handover");
    Received received;
    auto first = claim_single_instance_in(dir, "com.example.test", {{"first"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_FALSE(first->handed_over);
    ASSERT_TRUE(first->listener);

    std::error_code error;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::string command = "QUILLARET_SINGLE_INSTANCE_DIR='" + dir.string() + "' '" + self +
                          "' >/dev/null 2>&1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(wait_until([&] { return received.count() == 1; }));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.messages[0].args, (std::vector<std::string>{"/bin/prog", "quillaret://x/y"}));
    EXPECT_EQ(received.messages[0].cwd, "/work/dir");
    EXPECT_NE(received.thread, std::this_thread::get_id());
}

TEST(SingleInstance, StaleSocketIsReplacedAndFolderStaysPrivate) {
    auto dir = fresh_dir("stale");
    {
        auto first = claim_single_instance_in(dir, "app", {{"a"}, "/"}, nullptr);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->listener);
    }
    // A socket file without a listener, as a crash leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir / "app.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    Received received;
    auto again = claim_single_instance_in(dir, "app", {{"b"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->handed_over);
    ASSERT_TRUE(again->listener);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST(SingleInstance, IgnoresPeersOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto dir = fresh_dir("peer");
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    Received received;
    auto first = claim_single_instance_in(dir, "app", {{"a"}, "/"},
                                          [&](SingleInstanceMessage m) { received.add(std::move(m)); });
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->listener);
    // Let anyone reach the socket: only the peer check stands between another user and us.
    ::chmod((dir / "app.sock").c_str(), 0777);
    // Everything the child needs is made before the fork: between fork and exit it only makes
    // system calls (other threads of this process may hold the allocator's locks).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "app.sock").c_str());
    const std::string payload = encode_single_instance_message({{"evil"}, "/"});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(4);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(5);
        // The first instance may hang up at once: a failed send is no failure of the test.
        [[maybe_unused]] ssize_t sent = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        ssize_t got = ::read(fd, &answer, 1);
        _exit(got == 1 ? 7 : 0);  // no acknowledgement for another user
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The listener hung up on it without an answer. A launch of this user after it gets through
    // and is the only one received: the listener takes connections in turn, so the other user's
    // message, had it been taken, would have come first.
    auto second = claim_single_instance_in(dir, "app", {{"b"}, "/"}, nullptr);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    ASSERT_TRUE(wait_until([&] { return received.count() >= 1; }));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].args, std::vector<std::string>{"b"});
}

TEST(SingleInstance, DirectoryFallsBackToAPrivateTempFolder) {
    auto runtime_dir = fresh_dir("runtime");
    std::string runtime = runtime_dir.string();
    const std::string id = "quillaret-unit-" + std::to_string(getpid());
    auto from_env = single_instance_directory(id, [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR") return runtime;
        return std::nullopt;
    });
    ASSERT_TRUE(from_env);
    EXPECT_EQ(*from_env, std::filesystem::path(runtime));

    // A runtime folder others may enter, or a relative one, is not used.
    std::filesystem::permissions(runtime, std::filesystem::perms::all);
    auto open_env = single_instance_directory(id, [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR") return runtime;
        return std::nullopt;
    });
    ASSERT_TRUE(open_env);
    EXPECT_NE(*open_env, std::filesystem::path(runtime));
    EXPECT_NE(open_env->filename().string().find(std::to_string(geteuid())), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::lstat(open_env->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    auto relative = single_instance_directory(id, [&](std::string_view) -> std::optional<std::string> {
        return std::string("relative/run");
    });
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, *open_env);
    EXPECT_FALSE(single_instance_directory("../escape", nullptr));
    std::filesystem::remove_all(*open_env);
}

// The second process of SecondProcessHandsOverAndExitsZero is this program started again with the
// folder in its environment: it runs no tests, it only claims the instance and hands over.
int main(int argc, char** argv) {
    if (const char* dir = std::getenv("QUILLARET_SINGLE_INSTANCE_DIR")) {
        auto second = claim_single_instance_in(dir, "com.example.test",
                                               {{"/bin/prog", "quillaret://x/y"}, "/work/dir"}, nullptr);
        std::_Exit(second && second->handed_over ? 0 : 3);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
