// Writing a file whole and then giving it its name, on real files: what is at the destination
// stays whole until the new file is complete, and nothing is left behind when a step fails.
#include "platform/files/new_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ending.hpp"

namespace {

namespace fs = std::filesystem;
using quillaret::platform::NewFile;
using quillaret::platform::replace_file;
using quillaret::platform::Sync;

// Each test runs in its own fresh directory under the system temporary directory, created in SetUp
// and removed with everything in it by TearDown, so names() sees only what the test itself and the
// code under test left there.
class NewFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillaret-new-file-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern holds the real
        // directory name once the call succeeds; if it fails, the assertion ends the test before
        // dir is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(dir, ignored);
    }

    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line reads or links it.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Entries are sorted because directory_iterator gives no order; only direct children are
    // listed, so any stray temporary file beside the destination makes the comparison fail.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path dir;
};

TEST_F(NewFileTest, ReplacesTheNameAndNotTheFileBehindIt) {
    write(dir / "report.csv", "old");
    // The second name shares the file's inode: if replace_file wrote into the existing file,
    // second-name would show the new content too.
    fs::create_hard_link(dir / "report.csv", dir / "second-name");
    // replace_file returns an error code, and an empty one (false) means success.
    ASSERT_FALSE(replace_file(dir / "report.csv", "new content"));
    EXPECT_EQ(read(dir / "report.csv"), "new content");
    EXPECT_EQ(read(dir / "second-name"), "old") << "the old file was replaced, never written into";
    EXPECT_EQ(names(), (std::vector<std::string>{"report.csv", "second-name"}));

    // With a umask of 022, the requested 0640 comes through unchanged (0640 & ~022 = 0640), so the
    // check below sees exactly the mode that was asked for; the previous mask is put back straight
    // after.
    const mode_t mask = ::umask(022);
    ASSERT_FALSE(replace_file(dir / "fresh.txt", "x", {.mode = 0640, .sync = Sync::no, .temporary = {}}));
    ::umask(mask);
    EXPECT_EQ(fs::status(dir / "fresh.txt").permissions(), fs::perms(0640));
}

TEST_F(NewFileTest, AFixedTemporaryNameThatIsTakenIsNeverWrittenThrough) {
    write(dir / "decoy", "someone else's");
    // The fixed temporary name is already taken by a symlink to decoy, so following it would
    // overwrite decoy; replace_file must refuse with file_exists and leave both decoy and state as
    // they were.
    fs::create_symlink(dir / "decoy", dir / ".state.tmp");
    write(dir / "state", "old");
    const std::error_code error =
        replace_file(dir / "state", "new", {.mode = 0666, .sync = Sync::no, .temporary = dir / ".state.tmp"});
    EXPECT_EQ(error, std::errc::file_exists) << error.message();
    EXPECT_EQ(read(dir / "decoy"), "someone else's");
    EXPECT_EQ(read(dir / "state"), "old");
}

// A write that fails half-way for real: the file-size limit of a child process stops it after
// some bytes (EFBIG). The file at the destination keeps its old content and no new file stays.
TEST_F(NewFileTest, AWriteThatFailsHalfWayLeavesTheOldFileWholeAndNothingBehind) {
    const std::string old_content(100'000, 'o');
    write(dir / "report.pdf", old_content);
    // The lambda runs in a child process, so the file-size limit never reaches the test process;
    // only the message text comes back, which is why the expected error is compared by its
    // message.
    const std::string error = quillaret::testing::text_from_child([&] {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes is far below the 50,000 new bytes, so the write stops part-way.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return replace_file(dir / "report.pdf", std::string(50'000, 'n')).message();
    });
    EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large).message());
    EXPECT_EQ(read(dir / "report.pdf"), old_content);
    EXPECT_EQ(names(), std::vector<std::string>{"report.pdf"});
}

TEST_F(NewFileTest, AFileNotPutInPlaceIsRemovedAndAKeptOneStays) {
    fs::path written;
    {
        NewFile file;
        // create_beside makes a hidden file in the destination's directory whose name starts with
        // ".a.txt.", and nothing is written at a.txt itself.
        ASSERT_FALSE(file.create_beside(dir / "a.txt", 0600));
        written = file.path();
        EXPECT_EQ(written.parent_path(), dir);
        EXPECT_TRUE(written.filename().string().starts_with(".a.txt.")) << written;
        ASSERT_FALSE(file.write("abc"));
        // Even after a synced close the file stays on disk, as the next check shows, until the
        // NewFile object goes out of scope.
        ASSERT_FALSE(file.close(Sync::yes));
        EXPECT_TRUE(fs::exists(written));
    }
    // Leaving the block destroys the NewFile without keep(), and that removes the file it created.
    EXPECT_FALSE(fs::exists(written)) << "dropped before it was renamed";
    {
        NewFile file;
        // create_at writes at the given name directly; keep() below is what stops the destructor
        // from removing it.
        ASSERT_FALSE(file.create_at(dir / "list.files", 0644));
        ASSERT_FALSE(file.write("kept"));
        ASSERT_FALSE(file.close(Sync::yes));
        file.keep();
    }
    EXPECT_EQ(read(dir / "list.files"), "kept");
    EXPECT_EQ(names(), std::vector<std::string>{"list.files"});
}

}  // namespace
