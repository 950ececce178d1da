// Downloads a web view carries out, on the headless backend with real files: the content web
// view's hook as the setup step installs it, the staging folder, the save dialog's answer.
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <cstring>

#include "downloads/download_tracker.hpp"
#include "downloads/webview_downloads.hpp"
#include "fixture.hpp"
#include "shell/run.hpp"
#include "shell/shell.hpp"

namespace quillaret::downloads::testing {
namespace {

using platform::DownloadEvent;
using platform::DownloadFinished;
using platform::DownloadRequested;
using quillaret::testing::ScopedEnv;

class WebviewDownloads : public DownloadFixture {
protected:
    ScopedEnv spike{"QUILLARET_SPIKE_LOCAL", std::nullopt};
    ScopedEnv app_url{"QUILLARET_APP_URL", std::nullopt};

    void SetUp() override {
        h.backend->cache_dir = dir / "cache";
        h.backend->temporary_dir = dir / "tmp";
        fs::create_directories(dir / "out");
        ASSERT_TRUE(shell::setup_application(h.app));
    }

    fs::path staging() const { return dir / "cache" / "pending-downloads"; }

    // The web view asks where to write a download; returns the hook's answer and the path it
    // gave back.
    std::pair<bool, fs::path> request(const std::string& url, const fs::path& proposed) {
        DownloadEvent event = DownloadRequested{url, proposed};
        bool go = h.backend->download_event("content", event);
        return {go, std::get<DownloadRequested>(event).destination};
    }
    bool finish(const std::string& url, std::optional<fs::path> path, bool success) {
        DownloadEvent event = DownloadFinished{url, std::move(path), success};
        return h.backend->download_event("content", event);
    }
    std::size_t queued(const std::string& url) {
        auto pending = h.app.state<DownloadTracker>().pending.lock();
        auto found = pending->find(url);
        return found == pending->end() ? 0 : found->second.size();
    }
    bool tracked(const std::string& url) {
        auto pending = h.app.state<DownloadTracker>().pending.lock();
        return pending->contains(url);
    }
};

const std::string report_url = "https://app.quillaret.example/files/report.pdf?token=abc";
const std::string report_log = "https://app.quillaret.example/files/report.pdf?<redacted>";

TEST_F(WebviewDownloads, TwoDownloadsOfOneUrlAreStagedAndPairedInOrder) {
    const std::uint64_t first_seq = DOWNLOAD_SEQ.load();
    Captured log;
    auto [go1, staged1] = request(report_url, dir / "tmp" / "report.pdf");
    auto [go2, staged2] = request(report_url, dir / "tmp" / "report.pdf");
    ASSERT_TRUE(go1);
    ASSERT_TRUE(go2);
    EXPECT_EQ(staged1.parent_path(), staging());
    EXPECT_EQ(staged2.parent_path(), staging());
    // "{milliseconds}-{sequence}-{name}", the sequence values consecutive.
    for (auto [staged, seq] : {std::pair{staged1, first_seq}, std::pair{staged2, first_seq + 1}}) {
        const std::string name = staged.filename().string();
        const std::string tail = "-" + std::to_string(seq) + "-report.pdf";
        ASSERT_TRUE(name.ends_with(tail)) << name;
        const std::string millis = name.substr(0, name.size() - tail.size());
        ASSERT_FALSE(millis.empty());
        EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << name;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_LE(std::llabs(std::stoll(millis) - now), 60'000) << name;
    }
    EXPECT_EQ(queued(report_url), 2u);

    // The web view writes both files, then reports them finished.
    write_file(staged1, "first");
    write_file(staged2, "second");
    EXPECT_TRUE(finish(report_url, staged1, true));
    EXPECT_EQ(queued(report_url), 1u);
    EXPECT_TRUE(finish(report_url, std::nullopt, true));  // the staged entry is the source
    EXPECT_FALSE(tracked(report_url)) << "the emptied key is removed";
    ASSERT_EQ(dialog_names(), (std::vector<std::string>{"report.pdf", "report.pdf"}));

    // Nothing left the staging folder before the user answered.
    EXPECT_EQ(names_in(dir / "out").size(), 0u);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, dir / "out" / "zweite.pdf"));
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "erste.pdf"));
    log.take();

    EXPECT_EQ(read_file(dir / "out" / "erste.pdf"), "first");
    EXPECT_EQ(read_file(dir / "out" / "zweite.pdf"), "second");
    EXPECT_TRUE(names_in(staging()).empty());
    EXPECT_EQ(log.out, "[desktop][download] Requested source=" + report_log + " filename=report.pdf\n"
                       "[desktop][download] Requested source=" + report_log + " filename=report.pdf\n"
                       "[desktop][download] Saved report.pdf\n"
                       "[desktop][download] Saved report.pdf\n");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out.find("token=abc"), std::string::npos);
}

TEST_F(WebviewDownloads, TheProposedNameIsMadeSafe) {
    struct Case {
        std::string url;
        fs::path proposed;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"https://app.quillaret.example/d", "/x/../x.pdf", "x.pdf"},
        {"https://app.quillaret.example/d", "/x/a:b.pdf", "a_b.pdf"},
        {"https://app.quillaret.example/d", "/x/.hidden", "hidden"},
        {"https://app.quillaret.example/export/daten.csv", "/x/", "daten.csv"},
        {"https://app.quillaret.example/", "", "quillaret-export.bin"},
        {"https://app.quillaret.example/export/liste.csv", "/x/bad\xff.csv", "liste.csv"},
        {"https://app.quillaret.example/d", "/x/.\u2028.hidden", "hidden"},
        // Kept in the name, escaped in the log line: a line separator and a right-to-left
        // override.
        {"https://app.quillaret.example/d", "/x/a\u2028b\u202Efdp.exe", "a\u2028b\u202Efdp.exe"},
    };
    Captured log;
    for (const auto& c : cases) {
        auto [go, staged] = request(c.url, c.proposed);
        ASSERT_TRUE(go);
        EXPECT_TRUE(staged.filename().string().ends_with("-" + c.name)) << staged;
        write_file(staged, "x");
        finish(c.url, staged, true);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.name);
    EXPECT_EQ(dialog_names(), expected);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(expected.size() - 1, std::nullopt));
    log.take();
    EXPECT_TRUE(log.out.ends_with(
        "[desktop][download] Requested source=https://app.quillaret.example/d filename=a\\u{2028}b\\u{202E}fdp.exe\n"
        "[desktop][download] Save dialog cancelled for a\\u{2028}b\\u{202E}fdp.exe\n"))
        << log.out;
    EXPECT_EQ(log.out.find("\u2028"), std::string::npos);
    EXPECT_EQ(log.out.find("\u202E"), std::string::npos);
}

TEST_F(WebviewDownloads, AFinishedEventWithoutItsRequestUsesItsOwnPath) {
    Captured log;
    // With a path: that file is the source, and its whole name is proposed.
    const fs::path own = dir / "tmp" / "1700000000000-99-alt.txt";
    fs::create_directories(own.parent_path());
    write_file(own, "own");
    EXPECT_TRUE(finish("https://app.quillaret.example/other", own, true));
    ASSERT_EQ(dialog_names(), std::vector<std::string>{"1700000000000-99-alt.txt"});
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "alt.txt"));
    EXPECT_EQ(read_file(dir / "out" / "alt.txt"), "own");

    // Without a path: nothing to save.
    EXPECT_TRUE(finish("https://app.quillaret.example/none?q=1", std::nullopt, true));
    // Failed without a path: nothing to delete, nothing else touched.
    EXPECT_TRUE(finish("https://app.quillaret.example/none", std::nullopt, false));
    log.take();
    EXPECT_EQ(dialog_names().size(), 1u);
    EXPECT_EQ(log.err,
              "[desktop][download] Finished without file path source=https://app.quillaret.example/none?<redacted>\n"
              "[desktop][download] Failed source=https://app.quillaret.example/none\n");
    EXPECT_EQ(log.out, "[desktop][download] Saved 1700000000000-99-alt.txt\n");
}

TEST_F(WebviewDownloads, AStagingFolderThatCannotBeMadeRefusesTheDownloadAndTakesNoNumber) {
    fs::create_directories(dir / "cache");
    write_file(staging(), "a file in the way");
    const std::uint64_t before = DOWNLOAD_SEQ.load();
    Captured log;
    auto [go, staged] = request(report_url, dir / "tmp" / "report.pdf");
    EXPECT_FALSE(go);
    EXPECT_EQ(DOWNLOAD_SEQ.load(), before);
    EXPECT_FALSE(tracked(report_url));

    fs::remove(staging());
    auto [go2, staged2] = request(report_url, dir / "tmp" / "report.pdf");
    log.take();
    EXPECT_TRUE(go2);
    EXPECT_TRUE(staged2.filename().string().ends_with("-" + std::to_string(before) + "-report.pdf"));
    EXPECT_TRUE(log.err.starts_with("[desktop][download] Failed creating staging dir: ")) << log.err;
    EXPECT_EQ(std::count(log.err.begin(), log.err.end(), '\n'), 1);
    EXPECT_EQ(log.out, "[desktop][download] Requested source=" + report_log + " filename=report.pdf\n");
}

TEST_F(WebviewDownloads, WithoutACacheFolderTheTemporaryFolderIsTheRoot) {
    h.backend->cache_dir.clear();
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    EXPECT_TRUE(go);
    EXPECT_EQ(staged.parent_path(), dir / "tmp" / "pending-downloads");
    EXPECT_TRUE(fs::is_directory(dir / "tmp" / "pending-downloads"));
}

TEST_F(WebviewDownloads, AFailedDownloadAndACancelledDialogDeleteTheStagedFile) {
    Captured log;
    auto [go1, failed] = request(report_url, "/x/report.pdf");
    write_file(failed, "partial");
    EXPECT_TRUE(finish(report_url, failed, false));
    EXPECT_FALSE(fs::exists(failed));
    EXPECT_TRUE(dialog_names().empty());

    auto [go2, cancelled] = request("https://app.quillaret.example/b.csv", "/x/b.csv");
    write_file(cancelled, "b");
    EXPECT_TRUE(finish("https://app.quillaret.example/b.csv", cancelled, true));
    EXPECT_TRUE(fs::exists(cancelled)) << "kept until the user answers";
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, std::nullopt));
    log.take();
    EXPECT_FALSE(fs::exists(cancelled));
    EXPECT_TRUE(names_in(staging()).empty());
    EXPECT_EQ(log.err, "[desktop][download] Failed source=" + report_log + "\n");
    EXPECT_TRUE(log.out.ends_with("[desktop][download] Save dialog cancelled for b.csv\n")) << log.out;
}

TEST_F(WebviewDownloads, SavingReplacesAnExistingFileWithANewNonExecutableOne) {
    // What the web view wrote, even if it were marked executable, lands as a plain new file;
    // the executable file it replaces is not written through.
    const fs::path target = dir / "out" / "setup.sh";
    write_file(target, "#!/bin/sh\necho original\n");
    fs::permissions(target, fs::perms(0755));
    fs::create_hard_link(target, dir / "out" / "link-to-original");
    Captured log;
    auto [go, staged] = request("https://app.quillaret.example/setup.sh", "/x/setup.sh");
    write_file(staged, "replacement");
    fs::permissions(staged, fs::perms(0777));
    finish("https://app.quillaret.example/setup.sh", staged, true);
    EXPECT_EQ(read_file(target), "#!/bin/sh\necho original\n") << "untouched before the answer";
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, target));
    EXPECT_EQ(read_file(target), "replacement");
    EXPECT_EQ(mode_of(target) & 0111, 0u);
    EXPECT_EQ(read_file(dir / "out" / "link-to-original"), "#!/bin/sh\necho original\n");
}

TEST_F(WebviewDownloads, ASaveOnAnotherFileSystemIsCopiedAndTheStagedFileDeleted) {
    struct statfs shm {}, tmp {};
    if (::statfs("/dev/shm", &shm) != 0 || ::statfs(dir.path().c_str(), &tmp) != 0 ||
        std::memcmp(&shm.f_fsid, &tmp.f_fsid, sizeof shm.f_fsid) == 0) {
        GTEST_SKIP() << "/dev/shm is not a second file system here";
    }
    std::string pattern = "/dev/shm/quillaret-dl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path other = pattern;
    const fs::path target = other / "bericht.pdf";
    write_file(target, "old");
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    write_file(staged, std::string(1 << 20, 'p'));
    fs::permissions(staged, fs::perms(0755));
    finish(report_url, staged, true);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, target));
    log.take();
    EXPECT_EQ(read_file(target), std::string(1 << 20, 'p'));
    EXPECT_EQ(mode_of(target) & 0111, 0u);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(names_in(other), std::vector<std::string>{"bericht.pdf"}) << "no temporary file left";
    EXPECT_TRUE(log.out.ends_with("[desktop][download] Saved report.pdf\n"));
    fs::remove_all(other);
}

TEST_F(WebviewDownloads, ADestinationThatCannotBeWrittenKeepsTheStagedFile) {
    write_file(dir / "out" / "plain-file", "x");
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    write_file(staged, "keep me");
    finish(report_url, staged, true);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "plain-file" / "report.pdf"));
    log.take();
    EXPECT_EQ(read_file(staged), "keep me");
    EXPECT_EQ(log.err, "[desktop][download] Failed saving report.pdf: Not a directory\n");
}

TEST_F(WebviewDownloads, ABrokenTrackerLockLetsDownloadsGoOnUntracked) {
    h.app.state<DownloadTracker>().pending.lock().mark_broken();
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    EXPECT_TRUE(go);
    EXPECT_EQ(staged.parent_path(), staging());
    write_file(staged, "x");
    // The finish finds no entry: the event's own path and its whole name are used.
    finish(report_url, staged, true);
    EXPECT_EQ(dialog_names(), std::vector<std::string>{staged.filename().string()});
}

}  // namespace
}  // namespace quillaret::downloads::testing
