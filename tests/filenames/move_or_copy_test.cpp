// move_or_copy_file on real files: a rename within one file system, a real copy across two
// (through a new file beside the destination), and copies that fail for real even for root (the
// tests run as root, so a folder without write permission would not stop them).
#include "downloads/filename.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ending.hpp"

namespace {

namespace fs = std::filesystem;
using quillaret::downloads::move_or_copy_file;
using quillaret::downloads::detail::copy_file;
using quillaret::downloads::detail::CopyMethod;

class TempDir {
public:
    explicit TempDir(const fs::path& parent) {
        std::string pattern = (parent / "quillaret-filenames-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!m_path.empty()) {
            std::error_code ignored;
            fs::remove_all(m_path, ignored);
        }
    }
    bool ok() const { return !m_path.empty(); }
    const fs::path& path() const { return m_path; }
    fs::path operator/(const char* name) const { return m_path / name; }

private:
    fs::path m_path;
};

void write_file(const fs::path& path, const std::string& contents, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return std::move(contents).str();
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

dev_t device_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_dev;
}

std::string random_contents(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(s.data() + i, &r, std::min<std::size_t>(8, size - i));
    }
    return s;
}

// The temporary folder and /dev/shm: two file systems, so that a rename between them fails.
class TwoFileSystems : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_local.ok());
        if (!m_shm.ok() || device_of(m_shm.path()) == device_of(m_local.path())) {
            GTEST_SKIP() << "/dev/shm is not a second file system here";
        }
    }
    TempDir m_local{fs::temp_directory_path()};
    TempDir m_shm{"/dev/shm"};
};

TEST(MoveOrCopyFile, RenameReplacesAnExistingDestination) {
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    write_file(dir / "download.part", "new contents", 0640);
    write_file(dir / "report.pdf", "old contents, longer than the new ones", 0600);
    const struct stat before = [&] {
        struct stat st {};
        ::stat((dir / "download.part").c_str(), &st);
        return st;
    }();

    EXPECT_FALSE(move_or_copy_file(dir / "download.part", dir / "report.pdf"));

    EXPECT_FALSE(fs::exists(dir / "download.part"));
    EXPECT_EQ(read_file(dir / "report.pdf"), "new contents");
    EXPECT_EQ(mode_of(dir / "report.pdf"), 0640U);
    struct stat after {};
    ASSERT_EQ(::stat((dir / "report.pdf").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a rename keeps the inode";
}

TEST_F(TwoFileSystems, RenameFailsAndTheCopyRunsForReal) {
    const std::string contents = random_contents(5 * 1024 * 1024 + 17, 1);
    const fs::path source = m_shm / "download.part";
    const fs::path destination = m_local / "report.pdf";
    write_file(source, contents, 0604);
    write_file(destination, "old", 0600);
    // The premise: the kernel refuses this rename.
    ASSERT_NE(::rename(source.c_str(), (m_local / "probe").c_str()), 0);
    ASSERT_EQ(errno, EXDEV);

    EXPECT_FALSE(move_or_copy_file(source, destination));

    EXPECT_FALSE(fs::exists(source)) << "the source is deleted after the copy";
    EXPECT_EQ(read_file(destination), contents);
    EXPECT_EQ(mode_of(destination), 0604U) << "the permission bits come along, also onto an existing file";
}

TEST_F(TwoFileSystems, CopyTheOtherWayAndAnEmptyFile) {
    const fs::path source = m_local / "empty.part";
    const fs::path destination = m_shm / "empty.txt";
    write_file(source, "", 0755);
    EXPECT_FALSE(move_or_copy_file(source, destination));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::is_regular_file(destination));
    EXPECT_EQ(fs::file_size(destination), 0U);
    EXPECT_EQ(mode_of(destination), 0755U);
}

TEST_F(TwoFileSystems, CopyIntoAMissingFolderFailsAndKeepsTheSource) {
    const fs::path source = m_shm / "download.part";
    write_file(source, "payload", 0644);
    const std::error_code error = move_or_copy_file(source, m_local / "missing" / "report.pdf");
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
    EXPECT_EQ(read_file(source), "payload");
}

// A copy that fails half-way for real: the file-size limit of a child process stops it after
// some bytes (EFBIG). The file the user already has at the destination keeps its content, the
// source stays, and no part of the new file is left beside the destination.
TEST_F(TwoFileSystems, AFailedCopyLeavesTheFileAtTheDestinationWhole) {
    const std::string contents = random_contents(1024 * 1024, 3);
    const std::string old_contents = random_contents(200 * 1024, 4);
    const fs::path source = m_shm / "download.part";
    const fs::path destination = m_local / "report.pdf";
    write_file(source, contents, 0644);
    write_file(destination, old_contents, 0600);

    const std::string error = quillaret::testing::text_from_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return move_or_copy_file(source, destination).message();
    });
    EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large).message());

    EXPECT_EQ(read_file(destination), old_contents) << "the user's file was not truncated";
    EXPECT_EQ(mode_of(destination), 0600U);
    EXPECT_EQ(read_file(source), contents) << "the source stays where it was";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_local.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report.pdf"}) << "nothing of the failed copy is left";
}

TEST(MoveOrCopyFile, DestinationIsADirectory) {
    // rename(2) answers EISDIR and so does opening the directory for writing; root included.
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    write_file(dir / "download.part", "payload", 0644);
    fs::create_directory(dir / "report.pdf");

    const std::error_code error = move_or_copy_file(dir / "download.part", dir / "report.pdf");

    EXPECT_EQ(error, std::errc::is_a_directory) << error.message();
    EXPECT_EQ(read_file(dir / "download.part"), "payload") << "the source stays where it was";
    EXPECT_TRUE(fs::is_directory(dir / "report.pdf"));
}

TEST(MoveOrCopyFile, DestinationUnderARegularFile) {
    // A path whose parent is a regular file: ENOTDIR for the rename and for the copy.
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    write_file(dir / "download.part", "payload", 0644);
    write_file(dir / "not-a-folder", "x", 0644);

    const std::error_code error = move_or_copy_file(dir / "download.part", dir / "not-a-folder" / "report.pdf");

    EXPECT_EQ(error, std::errc::not_a_directory) << error.message();
    EXPECT_EQ(read_file(dir / "download.part"), "payload");
    EXPECT_EQ(read_file(dir / "not-a-folder"), "x");
}

TEST(MoveOrCopyFile, MissingSource) {
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    const std::error_code error = move_or_copy_file(dir / "gone.part", dir / "report.pdf");
    EXPECT_EQ(error, std::errc::no_such_file_or_directory) << error.message();
    EXPECT_FALSE(fs::exists(dir / "report.pdf"));
}

TEST(MoveOrCopyFile, CopyFailsMidwayOnAFullDevice) {
    // /dev/full accepts the open and fails every write with ENOSPC: a copy that starts and then
    // fails with a real I/O error. The source lies on another file system than /dev, so that
    // the rename cannot replace the device node.
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    struct stat full {};
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode) || device_of("/dev") == device_of(dir.path())) {
        GTEST_SKIP() << "no /dev/full on a file system of its own";
    }
    const std::string contents = random_contents(300 * 1024, 2);
    write_file(dir / "download.part", contents, 0644);

    const std::error_code error = move_or_copy_file(dir / "download.part", "/dev/full");

    EXPECT_EQ(error, std::errc::no_space_on_device) << error.message();
    EXPECT_EQ(read_file(dir / "download.part"), contents);
    struct stat after {};
    ASSERT_EQ(::stat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_mode, full.st_mode) << "a device node keeps its own permission bits";
}

TEST(MoveOrCopyFile, AFailedDeleteOfTheSourceIsNoFailure) {
    // /proc/version cannot be renamed away nor deleted, even by root, but it can be read: the
    // copy succeeds, the source stays behind, and the answer is success. Its reported size is
    // 0, so this also covers the copy of a file whose size the file system does not know.
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    const std::string expected = read_file("/proc/version");
    if (expected.empty()) {
        GTEST_SKIP() << "no /proc/version";
    }
    EXPECT_FALSE(move_or_copy_file("/proc/version", dir / "version.txt"));
    EXPECT_EQ(read_file(dir / "version.txt"), expected);
    EXPECT_TRUE(fs::exists("/proc/version"));
}

class CopyMethods : public ::testing::TestWithParam<CopyMethod> {};

TEST_P(CopyMethods, SameBytesWithinAndAcrossFileSystems) {
    TempDir local(fs::temp_directory_path());
    TempDir shm("/dev/shm");
    ASSERT_TRUE(local.ok());
    for (const std::size_t size : {0UL, 1UL, 4095UL, 262144UL, 262145UL, 3UL * 1024 * 1024 + 5}) {
        const std::string contents = random_contents(size, static_cast<unsigned>(size));
        write_file(local / "source", contents, 0640);
        ASSERT_FALSE(copy_file(local / "source", local / "copy", GetParam())) << size;
        EXPECT_EQ(read_file(local / "copy"), contents) << size;
        EXPECT_EQ(mode_of(local / "copy"), 0640U);
        EXPECT_EQ(read_file(local / "source"), contents) << "the copy step leaves the source";
        if (shm.ok()) {
            ASSERT_FALSE(copy_file(local / "source", shm / "copy", GetParam())) << size;
            EXPECT_EQ(read_file(shm / "copy"), contents) << size;
        }
    }
}

TEST_P(CopyMethods, TruncatesALongerDestination) {
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    write_file(dir / "source", "short", 0644);
    write_file(dir / "destination", std::string(100000, 'x'), 0644);
    ASSERT_FALSE(copy_file(dir / "source", dir / "destination", GetParam()));
    EXPECT_EQ(read_file(dir / "destination"), "short");
}

TEST_P(CopyMethods, RefusesASourceThatIsNoRegularFile) {
    TempDir dir(fs::temp_directory_path());
    ASSERT_TRUE(dir.ok());
    fs::create_directory(dir / "folder");
    EXPECT_EQ(copy_file(dir / "folder", dir / "copy", GetParam()), std::errc::invalid_argument);
    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(copy_file(dir / "fifo", dir / "copy", GetParam()), std::errc::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "copy"));
}

INSTANTIATE_TEST_SUITE_P(Methods, CopyMethods, ::testing::Values(CopyMethod::fastest, CopyMethod::buffered),
                         [](const ::testing::TestParamInfo<CopyMethod>& param_info) {
                             return std::string(param_info.param == CopyMethod::fastest ? "fastest" : "buffered");
                         });

}  // namespace
