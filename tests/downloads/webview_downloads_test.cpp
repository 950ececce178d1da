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
        DownloadEvent event = DownloadFinished{url, std::move(path), success, {}};
        return h.backend->download_event("content", event);
    }
    bool tracked(const fs::path& staged) {
        auto pending = h.app.state<DownloadTracker>().pending.lock();
        return pending->contains(staged);
    }
    std::size_t tracked_count() {
        auto pending = h.app.state<DownloadTracker>().pending.lock();
        return pending->size();
    }
};

const std::string report_url = "https://app.quillaret.example/files/report.pdf?token=abc";
const std::string report_log = "https://app.quillaret.example/files/report.pdf?<redacted>";

TEST_F(WebviewDownloads, TwoDownloadsOfOneUrlArePairedByTheirStagedFilesWhateverTheOrder) {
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
    EXPECT_EQ(tracked_count(), 2u);

    // A third download of the address fails before its response, so before it had a
    // destination: it takes neither entry and deletes nothing.
    EXPECT_TRUE(finish(report_url, std::nullopt, false));
    EXPECT_EQ(tracked_count(), 2u);

    // The second (a small file) finishes first, the first (a slow one) later.
    write_file(staged1, "first, slow");
    write_file(staged2, "second");
    EXPECT_TRUE(finish(report_url, staged2, true));
    EXPECT_FALSE(tracked(staged2));
    EXPECT_TRUE(tracked(staged1));
    EXPECT_EQ(mode_of(staged2), 0600u) << "private while it waits for the user";
    ASSERT_EQ(dialog_names(), (std::vector<std::string>{"report.pdf"}));
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "zweite.pdf"));
    EXPECT_TRUE(finish(report_url, staged1, true));
    EXPECT_FALSE(tracked(staged1));
    ASSERT_EQ(dialog_names(), (std::vector<std::string>{"report.pdf", "report.pdf"}));
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"zweite.pdf"});
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, dir / "out" / "erste.pdf"));
    log.take();

    // Each answer went to the file it was asked for.
    EXPECT_EQ(read_file(dir / "out" / "erste.pdf"), "first, slow");
    EXPECT_EQ(read_file(dir / "out" / "zweite.pdf"), "second");
    EXPECT_EQ(names_in(staging()), std::vector<std::string>{});
    EXPECT_EQ(tracked_count(), 0u);
    EXPECT_EQ(log.out, "[desktop][download] Requested source=" + report_log + " filename=report.pdf\n"
                       "[desktop][download] Requested source=" + report_log + " filename=report.pdf\n"
                       "[desktop][download] Saved report.pdf\n"
                       "[desktop][download] Saved report.pdf\n");
    EXPECT_EQ(log.err, "[desktop][download] Failed source=" + report_log + "\n");
    EXPECT_EQ(log.out.find("token=abc"), std::string::npos);
}

TEST_F(WebviewDownloads, TheProposedNameIsMadeSafe) {
    struct Case {
        std::string url;
        fs::path proposed;
        std::string name;
        std::string staged_tail;  // how the staged file's name ends; empty: "-" and the name
    };
    const std::string long_stem(300, 'x');
    const std::string umlaut = "\xC3\xA4";  // ä
    std::string long_umlauts;
    for (int i = 0; i < 200; ++i) long_umlauts += umlaut;
    const std::vector<Case> cases = {
        {"https://app.quillaret.example/d", "/x/../x.pdf", "x.pdf", ""},
        {"https://app.quillaret.example/d", "/x/a:b.pdf", "a_b.pdf", ""},
        {"https://app.quillaret.example/d", "/x/.hidden", "hidden", ""},
        {"https://app.quillaret.example/export/daten.csv", "/x/", "daten.csv", ""},
        {"https://app.quillaret.example/", "", "quillaret-export.bin", ""},
        {"https://app.quillaret.example/export/liste.csv", "/x/bad\xff.csv", "liste.csv", ""},
        // A name longer than a file system takes is proposed cut to 255 bytes with its
        // extension; the staged file's name is shorter still.
        {"https://app.quillaret.example/d", "/x/" + long_stem + ".xlsx", std::string(250, 'x') + ".xlsx",
         "-" + std::string(95, 'x') + ".xlsx"},
        {"https://app.quillaret.example/d", "/x/" + long_umlauts + ".pdf",
         [&] { std::string n; for (int i = 0; i < 125; ++i) n += umlaut; return n + ".pdf"; }(),
         [&] { std::string n = "-"; for (int i = 0; i < 48; ++i) n += umlaut; return n + ".pdf"; }()},
        {"https://app.quillaret.example/export/" + long_stem + ".zip", "/x/", std::string(251, 'x') + ".zip",
         "-" + std::string(96, 'x') + ".zip"},
        {"https://app.quillaret.example/d", "/x/.\u2028.hidden", "hidden", ""},
        // A line separator is kept in the name and escaped in the log line; a right-to-left
        // override, a format character, becomes an underscore (as in the names the web view
        // suggests).
        {"https://app.quillaret.example/d", "/x/a\u2028b\u202Efdp.exe", "a\u2028b_fdp.exe", ""},
    };
    Captured log;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto [go, staged] = request(c.url, c.proposed);
        ASSERT_TRUE(go);
        const std::string tail = c.staged_tail.empty() ? "-" + c.name : c.staged_tail;
        EXPECT_TRUE(staged.filename().string().ends_with(tail)) << staged;
        EXPECT_LE(staged.filename().string().size(), 140u) << staged;
        write_file(staged, "x");
        finish(c.url, staged, true);
        ASSERT_EQ(dialog_names().size(), i + 1) << c.proposed;
        EXPECT_EQ(dialog_names().back(), c.name) << c.proposed;
        ASSERT_NO_FATAL_FAILURE(answer_dialog(i, std::nullopt));
    }
    log.take();
    EXPECT_TRUE(log.out.ends_with(
        "[desktop][download] Requested source=https://app.quillaret.example/d filename=a\\u{2028}b_fdp.exe\n"
        "[desktop][download] Save dialog cancelled for a\\u{2028}b_fdp.exe\n"))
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
    EXPECT_EQ(tracked_count(), 0u);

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

// A place that cannot be written: the staged file stays, the failure is logged as ever, the user
// is told over the window and, once they have closed the message, asked again with the same name;
// the next place takes the file, byte for byte.
TEST_F(WebviewDownloads, APlaceThatCannotBeWrittenIsToldAndTheUserAskedAgain) {
    std::vector<std::pair<std::string, platform::SaveDestination>> places;
    std::vector<std::string> reasons;
    for (const UnwritablePlace& place : unwritable_places(dir.path())) {
        places.emplace_back(place.name, place.folder / "report.pdf");
        reasons.push_back(place.reason());
    }
    places.emplace_back("a place named only by a URL", platform::SaveDestination::from_url("sftp://host/report.pdf"));
    reasons.push_back("URL is not a valid path");
    const std::string bytes("%PDF-\0\xff report", 14);
    for (std::size_t i = 0; i < places.size(); ++i) {
        SCOPED_TRACE(places[i].first);
        const fs::path target = dir / "out" / ("report-" + std::to_string(i) + ".pdf");
        Captured log;
        auto [go, staged] = request(report_url, "/x/report.pdf");
        write_file(staged, bytes);
        finish(report_url, staged, true);
        ASSERT_NO_FATAL_FAILURE(answer_dialog(2 * i, places[i].second));
        EXPECT_EQ(read_file(staged), bytes);
        ASSERT_EQ(messages().size(), i + 1);
        EXPECT_EQ(messages().back(),
                  (Shown{std::string(shell::MAIN_WINDOW), "Die Datei konnte nicht gespeichert werden.", reasons[i]}));
        EXPECT_EQ(dialog_names().size(), 2 * i + 1) << "no second panel to cover the message";

        ASSERT_NO_FATAL_FAILURE(close_message(i));
        ASSERT_EQ(dialog_names().size(), 2 * i + 2);
        EXPECT_EQ(dialog_names().back(), "report.pdf");
        EXPECT_EQ(dialog_windows().back(), shell::MAIN_WINDOW);
        ASSERT_NO_FATAL_FAILURE(answer_dialog(2 * i + 1, target));
        log.take();
        EXPECT_EQ(read_file(target), bytes);
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_EQ(log.err, "[desktop][download] Failed saving report.pdf: " + reasons[i] + "\n");
        EXPECT_TRUE(log.out.ends_with("[desktop][download] Saved report.pdf\n")) << log.out;
    }
    EXPECT_TRUE(names_in(staging()).empty());
}

// Cancelled at once, a download is given up and its staged file deleted; cancelled after a place
// that failed (here twice), it stays in the staging folder, whole. So it does when no panel can
// be shown any more.
TEST_F(WebviewDownloads, ACancelAfterAFailedPlaceKeepsTheStagedFile) {
    write_file(dir / "out" / "plain-file", "x");
    const fs::path bad = dir / "out" / "plain-file" / "report.pdf";
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    write_file(staged, "keep me");
    finish(report_url, staged, true);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, bad));
    ASSERT_NO_FATAL_FAILURE(close_message(0));
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, bad));
    ASSERT_NO_FATAL_FAILURE(close_message(1));
    ASSERT_EQ(dialog_names(), (std::vector<std::string>{"report.pdf", "report.pdf", "report.pdf"}));
    ASSERT_NO_FATAL_FAILURE(answer_dialog(2, std::nullopt));
    log.take();
    EXPECT_EQ(read_file(staged), "keep me");
    EXPECT_EQ(log.err, "[desktop][download] Failed saving report.pdf: Not a directory\n"
                       "[desktop][download] Failed saving report.pdf: Not a directory\n");
    EXPECT_TRUE(log.out.ends_with("[desktop][download] Save dialog cancelled for report.pdf\n")) << log.out;

    // The loop ends while the message is up: nothing more happens to the file.
    auto [go2, second] = request("https://app.quillaret.example/b.csv", "/x/b.csv");
    write_file(second, "b");
    finish("https://app.quillaret.example/b.csv", second, true);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(3, dir / "out" / "plain-file" / "b.csv"));
    h.backend->loop_ended = true;
    ASSERT_NO_FATAL_FAILURE(close_message(2));
    EXPECT_EQ(read_file(second), "b");
    EXPECT_EQ(names_in(staging()).size(), 2u);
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

TEST_F(WebviewDownloads, TheStagingFolderAndItsFilesAreTheUsersAlone) {
    Captured log;
    // A folder an earlier version left open to everyone is closed again.
    fs::create_directories(staging());
    fs::permissions(staging(), fs::perms(0755));
    auto [go, staged] = request(report_url, "/x/report.pdf");
    ASSERT_TRUE(go);
    EXPECT_EQ(mode_of(staging()), 0700u);
    write_file(staged, "x");
    fs::permissions(staged, fs::perms(0644));  // as the web view writes it
    finish(report_url, staged, true);
    EXPECT_EQ(mode_of(staged), 0600u);
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "report.pdf"));
    // Once saved, the file has the user's usual permissions again.
    EXPECT_EQ(mode_of(dir / "out" / "report.pdf"), 0666u & ~current_umask());
}

TEST_F(WebviewDownloads, AStagingFolderThatIsALinkIsRefused) {
    // The staging folder is put where another folder is meant to receive the files.
    fs::create_directories(dir / "cache");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", staging());
    Captured log;
    auto [go, staged] = request(report_url, "/x/report.pdf");
    log.take();
    EXPECT_FALSE(go);
    EXPECT_EQ(log.err, "[desktop][download] Failed creating staging dir: Not a directory\n");
    EXPECT_TRUE(names_in(dir / "elsewhere").empty());
    EXPECT_EQ(make_staging_folder(dir / "elsewhere" / "sub"), std::error_code{});
    EXPECT_EQ(mode_of(dir / "elsewhere" / "sub"), 0700u);
}

TEST(StagedFileName, Form) {
    EXPECT_EQ(staged_file_name(1700000000123, 7, "report.pdf"), "1700000000123-7-report.pdf");
    EXPECT_EQ(staged_file_name(0, 1, "a"), "0-1-a");
    const std::string staged = staged_file_name(1700000000123, 18446744073709551615ull, std::string(400, 'n') + ".tar");
    EXPECT_EQ(staged, "1700000000123-18446744073709551615-" + std::string(96, 'n') + ".tar");
}

// A page cannot pile up save dialogs: one at a time per window, a few waiting, the rest refused.
TEST_F(WebviewDownloads, OneSaveDialogPerWindowAtATimeAndABoundedQueue) {
    ASSERT_TRUE(h.backend->create_window(platform::WindowConfig{"child-1", "Kind", {}, {}, {}, true}));
    platform::WebviewConfig child;
    child.label = "child-view";
    child.url = platform::WebviewUrl::external("https://app.quillaret.example/");
    child.on_download = make_download_hook(h.app);
    ASSERT_TRUE(h.backend->add_webview("child-1", child));

    Captured log;
    const std::size_t total = SaveDialogQueue::max_waiting + 4;
    std::vector<fs::path> staged_files;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string url = "https://app.quillaret.example/f" + std::to_string(i) + ".bin";
        auto [go, staged] = request(url, "/x/f" + std::to_string(i) + ".bin");
        ASSERT_TRUE(go);
        write_file(staged, "content " + std::to_string(i));
        staged_files.push_back(staged);
        finish(url, staged, true);
    }
    // One open, max_waiting waiting, the rest refused and their staged files gone.
    EXPECT_EQ(dialog_names(), std::vector<std::string>{"f0.bin"});
    for (std::size_t i = 0; i < total; ++i) {
        EXPECT_EQ(fs::exists(staged_files[i]), i <= SaveDialogQueue::max_waiting) << i;
    }
    // Another window's dialog does not wait for this one's.
    DownloadEvent requested = DownloadRequested{"https://app.quillaret.example/kind.csv", "/x/kind.csv"};
    ASSERT_TRUE(h.backend->download_event("child-view", requested));
    const fs::path child_staged = std::get<DownloadRequested>(requested).destination;
    write_file(child_staged, "child");
    DownloadEvent finished = DownloadFinished{"https://app.quillaret.example/kind.csv", child_staged, true, {}};
    h.backend->download_event("child-view", finished);
    EXPECT_EQ(dialog_names(), (std::vector<std::string>{"f0.bin", "kind.csv"}));

    // Each answer lets the next one waiting over the main window open.
    for (std::size_t i = 0; i <= SaveDialogQueue::max_waiting; ++i) {
        const std::size_t index = i == 0 ? 0 : i + 1;
        ASSERT_EQ(dialog_names().size(), std::max<std::size_t>(index + 1, 2)) << i;
        EXPECT_EQ(dialog_names()[index], "f" + std::to_string(i) + ".bin");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(index, dir / "out" / ("f" + std::to_string(i) + ".bin")));
    }
    EXPECT_EQ(dialog_names().size(), SaveDialogQueue::max_waiting + 2) << "no more dialogs";
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, std::nullopt));
    log.take();
    for (std::size_t i = 0; i <= SaveDialogQueue::max_waiting; ++i) {
        EXPECT_EQ(read_file(dir / "out" / ("f" + std::to_string(i) + ".bin")), "content " + std::to_string(i));
    }
    EXPECT_TRUE(names_in(staging()).empty());
    std::string refused;
    for (std::size_t i = SaveDialogQueue::max_waiting + 1; i < total; ++i) {
        refused += "[desktop][download] Refused f" + std::to_string(i) + ".bin: too many save dialogs waiting\n";
    }
    EXPECT_EQ(log.err, refused);

    // With every dialog answered, a new one opens at once.
    auto [go, staged] = request(report_url, "/x/report.pdf");
    write_file(staged, "x");
    finish(report_url, staged, true);
    EXPECT_EQ(dialog_names().back(), "report.pdf");
    EXPECT_EQ(dialog_names().size(), SaveDialogQueue::max_waiting + 3);
}

TEST(SaveDialogQueueRules, AdmitsOnePerWindowAndAnswersInOrder) {
    SaveDialogQueue queue;
    auto dialog = [](std::string name) { return WaitingSaveDialog{std::move(name), nullptr}; };
    using A = SaveDialogQueue::Admission;
    struct Step {
        std::string window;
        std::string name;  // empty: the open dialog of `window` is answered
        std::optional<A> admission;
        std::optional<std::string> next;  // for an answer: the name that opens next, if any
    };
    const std::vector<Step> steps = {
        {"main", "a", A::show_now, {}},
        {"main", "b", A::waiting, {}},
        {"child-1", "x", A::show_now, {}},
        {"main", "c", A::waiting, {}},
        {"main", "d", A::waiting, {}},
        {"main", "e", A::waiting, {}},
        {"main", "f", A::refused, {}},
        {"child-1", "", {}, std::nullopt},
        {"child-1", "y", A::show_now, {}},
        {"main", "", {}, "b"},
        {"main", "g", A::waiting, {}},
        {"main", "h", A::refused, {}},
        {"main", "", {}, "c"},
        {"main", "", {}, "d"},
        {"main", "", {}, "e"},
        {"main", "", {}, "g"},
        {"main", "", {}, std::nullopt},
        {"main", "i", A::show_now, {}},
        {"other", "", {}, std::nullopt},  // no dialog open there: nothing happens
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (!step.name.empty()) {
            WaitingSaveDialog waiting = dialog(step.name);
            EXPECT_EQ(queue.admit(step.window, waiting), *step.admission) << "step " << i;
        } else {
            std::optional<WaitingSaveDialog> next = queue.answered(step.window);
            EXPECT_EQ(next ? std::optional(next->file_name) : std::nullopt, step.next) << "step " << i;
        }
    }
    EXPECT_EQ(SaveDialogQueue::max_waiting, 4u);
    EXPECT_EQ(queue.windows.count("other"), 0u);
}

}  // namespace
}  // namespace quillaret::downloads::testing
