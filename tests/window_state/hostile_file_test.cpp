// The geometry file's path holding what this program never wrote there: links, a FIFO, huge
// files, someone else's file. Start-up must neither wait nor swallow memory, and nothing outside
// the file itself may ever be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "support.hpp"

namespace quillaret::shell {
namespace {

namespace fs = std::filesystem;

using testing::serialized;
using testing::WindowStateFixture;

// The headless window as created: inner 1280 by 840 at outer (100, 50), 37-pixel strip.
constexpr PersistedWindowState first_start{100, 50, 1280, 840, false};
constexpr PersistedWindowState saved{100, 80, 1600, 1000, false};

const std::string passwd_copy =
    "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";

// Ends the whole test program when the guarded code has not returned in time: a read that
// blocks on a FIFO or keeps reading /dev/zero would otherwise hang the run without a word.
class Watchdog {
public:
    explicit Watchdog(std::string what) : m_what(std::move(what)), m_thread([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; })) {
            std::fprintf(stderr, "FAIL: %s did not return within 10 s\n", m_what.c_str());
            std::_Exit(1);
        }
    }

    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

struct Entry {
    ino_t inode = 0;
    mode_t mode = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::optional<Entry> entry_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return Entry{info.st_ino, info.st_mode};
}

std::optional<std::string> text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long max_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Caps the process's address space a little above its present size while it lives, so that a
// reader that swallows an endless file fails with an allocation error instead of taking the
// machine's memory.
class AddressSpaceCap {
public:
    AddressSpaceCap() {
        ::getrlimit(RLIMIT_AS, &m_old);
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit capped = m_old;
        capped.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (1UL << 30);
        if (m_old.rlim_max != RLIM_INFINITY && capped.rlim_cur > m_old.rlim_max) return;
        ::setrlimit(RLIMIT_AS, &capped);
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &m_old); }
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

private:
    rlimit m_old{};
};

class WindowStateHostileFile : public WindowStateFixture {
protected:
    WindowStateHostileFile() { fs::create_directories(folder); }

    fs::path outside() const { return root / "elsewhere"; }

    // Setup, then a capture as at the window's close, under the watchdog.
    void start_and_close(const std::string& what) {
        AddressSpaceCap cap;
        Watchdog watchdog(what);
        run_setup();
        capture_and_flush_main_window_state(h.app);
    }
};

// What lies at the path and may not be touched: setup sees no saved geometry, neither setup's
// first write nor a later capture replaces the entry, and a link's target keeps its content.
struct Planted {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    friend void PrintTo(const Planted& row, std::ostream* os) { *os << row.name; }
};

class NotOurs : public WindowStateHostileFile,
                public ::testing::WithParamInterface<Planted> {};

TEST_P(NotOurs, IsLeftAloneAndCountsAsNoFile) {
    fs::create_directories(outside());
    GetParam().plant(file(), outside());
    if (IsSkipped() || HasFatalFailure()) return;
    const auto before = entry_at(file());
    ASSERT_TRUE(before);
    // The content of the file itself, or of the file a link points to.
    const fs::path target = fs::is_symlink(file()) ? fs::read_symlink(file()) : file();
    const auto target_text = fs::is_regular_file(target) ? text_of(target) : std::nullopt;

    start_and_close(GetParam().name);

    EXPECT_EQ(held(), first_start) << "nothing was read";
    EXPECT_EQ(entry_at(file()), before) << "the entry at the path is the same as before";
    if (target_text) {
        EXPECT_EQ(text_of(target), target_text) << "the content is unchanged";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / ".window-state.json.tmp")));
}

INSTANTIATE_TEST_SUITE_P(
    WindowState, NotOurs,
    ::testing::Values(
        Planted{"LinkToSomeoneElsesText",
                [](const fs::path& at, const fs::path& outside) {
                    std::ofstream(outside / "passwd") << passwd_copy;
                    fs::create_symlink(outside / "passwd", at);
                }},
        // Not followed even when what it points to is a good geometry file.
        Planted{"LinkToAGoodGeometryFile",
                [](const fs::path& at, const fs::path& outside) {
                    std::ofstream(outside / "geometry") << serialized(saved);
                    fs::create_symlink(outside / "geometry", at);
                }},
        Planted{"LinkToDevZero",
                [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
        Planted{"Fifo",
                [](const fs::path& at, const fs::path&) {
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                }},
        Planted{"FileOfAnotherUser",
                [](const fs::path& at, const fs::path&) {
                    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
                    std::ofstream(at) << serialized({1, 2, 399, 299, false});
                    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                }}),
    testing::RowName{});

TEST_F(WindowStateHostileFile, AHugeFileIsNotReadButReplaced) {
    {
        // 300 MB of holes: costs no disk, but a reader that takes the whole file takes 300 MB.
        std::ofstream(file()) << serialized(saved);
        ASSERT_EQ(::truncate(file().c_str(), 300L << 20), 0);
    }
    const long before = max_resident_kib();
    start_and_close("reading a 300 MB file");
    EXPECT_LT(max_resident_kib() - before, 32L << 10) << "KiB more at the peak";
    EXPECT_EQ(held(), first_start);
    EXPECT_EQ(file_text(), serialized(first_start)) << "a regular file of ours is rewritten";
}

TEST_F(WindowStateHostileFile, SixtyFourKibibytesAreReadOneByteMoreIsNot) {
    const std::string text = serialized(saved);
    struct Row {
        std::size_t size;
        std::optional<PersistedWindowState> expected;
    };
    for (const Row& row : {Row{64 * 1024, saved}, Row{64 * 1024 + 1, std::nullopt}}) {
        // White space after the value is allowed, so only the size differs.
        std::ofstream(file(), std::ios::binary | std::ios::trunc)
            << text << std::string(row.size - text.size(), ' ');
        ASSERT_EQ(fs::file_size(file()), row.size);
        EXPECT_EQ(read_saved_geometry(h.app), row.expected) << row.size << " bytes";
    }
}

TEST_F(WindowStateHostileFile, TheWriterReplacesTheNameAndNeverWritesThrough) {
    // A second name of the file (a hard link) keeps the old content: the new file replaces the
    // name, it does not overwrite the shared file.
    std::ofstream(outside()) << passwd_copy;
    fs::create_hard_link(outside(), file());
    // A link where the temporary file goes, left there to be written through.
    std::ofstream(root / "decoy") << passwd_copy;
    fs::create_symlink(root / "decoy", folder / ".window-state.json.tmp");

    write_persisted_window_state(h.app, saved);

    EXPECT_EQ(file_text(), serialized(saved));
    EXPECT_EQ(text_of(outside()), passwd_copy);
    EXPECT_EQ(text_of(root / "decoy"), passwd_copy);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "no temporary file is left";
}

}  // namespace
}  // namespace quillaret::shell
