// The page-file command on the headless backend, with real files.
#include <gtest/gtest.h>

#include "downloads/commands.hpp"
#include "downloads/download_tracker.hpp"
#include "fixture.hpp"
#include "platform/base64/base64.hpp"
#include "shell/commands.hpp"

namespace quillaret::downloads::testing {
namespace {

class BlobDownload : public DownloadFixture {
protected:
    void SetUp() override { fs::create_directories(dir / "out"); }

    Outcome start(std::string filename, std::string data, std::string window = "main") {
        Outcome outcome;
        save_blob_download(h.app, std::move(window), std::move(filename), std::move(data), outcome.done());
        h.backend->join_tasks();
        return outcome;
    }
    std::string error_of(Outcome& outcome) {
        if (!outcome.ready()) return "<no answer>";
        auto result = outcome.get();
        return result ? "<succeeded>" : result.error();
    }
};

TEST_F(BlobDownload, SavesTheDecodedBytesUnderTheChosenPath) {
    const fs::path target = dir / "out" / "export.csv";
    write_file(target, "older, longer content that must go");
    fs::permissions(target, fs::perms(0755));
    Captured log;
    Outcome outcome = start("../../Bericht.csv", base64::encode(std::string_view("a;b\n1;2\n")));
    EXPECT_FALSE(outcome.ready()) << "waits for the user";
    ASSERT_EQ(dialog_names(), std::vector<std::string>{"Bericht.csv"});
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, target));
    log.take();
    ASSERT_TRUE(outcome.ready());
    auto result = outcome.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_EQ(read_file(target), "a;b\n1;2\n");
    EXPECT_EQ(mode_of(target) & 0111, 0u) << "a new file, not the old executable one";
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"export.csv"});
    EXPECT_EQ(log.out, "[desktop][blob-download] Saved Bericht.csv\n");
    EXPECT_EQ(log.err, "");
}

TEST_F(BlobDownload, RefusesBadPayloadsBeforeAnyPanel) {
    std::string lines(76, 'A');
    lines += "\nAAAA";
    struct Case {
        std::string name;
        std::string data;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unpadded", "QQ", "Invalid base64 payload: Invalid padding"},
        {"short padding", "QQ=", "Invalid base64 payload: Invalid padding"},
        {"bits after the last byte", "QR==", "Invalid base64 payload: Invalid last symbol 82, offset 1."},
        {"line break", lines, "Invalid base64 payload: Invalid symbol 10, offset 76."},
        {"URL-safe alphabet", "ab-d", "Invalid base64 payload: Invalid symbol 45, offset 2."},
        {"lone symbol", "QUJDQ", "Invalid base64 payload: Invalid input length: 5"},
    };
    Captured log;
    std::vector<std::string> errors;
    for (const auto& c : cases) {
        Outcome outcome = start("a.bin", c.data);
        errors.push_back(error_of(outcome));
    }
    log.take();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].name;
    EXPECT_TRUE(dialog_names().empty());
    EXPECT_EQ(log.out + log.err, "");
}

TEST_F(BlobDownload, TheLengthLimitIsTestedBeforeDecoding) {
    {
        // One character over: refused at once, although every character is valid.
        Captured log;
        Outcome outcome = start("big.bin", std::string(max_blob_base64_chars + 1, 'A'));
        EXPECT_EQ(error_of(outcome), "Download payload exceeds 100 MiB safety limit");
    }
    {
        // At the limit the text is decoded, and this one breaks the decoder's rules.
        Captured log;
        Outcome outcome = start("big.bin", std::string(max_blob_base64_chars, 'A'));
        EXPECT_EQ(error_of(outcome).rfind("Invalid base64 payload: ", 0), 0u);
    }
    EXPECT_TRUE(dialog_names().empty());
    {
        // The largest content the limit lets through: 139,810,148 characters, 104,857,611 bytes.
        Captured log;
        Outcome outcome = start("big.bin", std::string(max_blob_base64_chars - 1, 'A'));
        ASSERT_EQ(dialog_names().size(), 1u);
        ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "big.bin"));
        ASSERT_TRUE(outcome.get().value_or(false));
    }
    EXPECT_EQ(fs::file_size(dir / "out" / "big.bin"), 104'857'611u);
}

TEST_F(BlobDownload, EmptyPayloadCancelAndNames) {
    Captured log;
    Outcome empty = start("", "");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "leer.bin"));
    Outcome cancelled = start("...", "QQ==");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, std::nullopt));
    log.take();
    ASSERT_TRUE(empty.ready());
    ASSERT_TRUE(cancelled.ready());
    EXPECT_EQ(empty.get(), CommandResult(true));
    EXPECT_EQ(cancelled.get(), CommandResult(false));
    EXPECT_TRUE(fs::exists(dir / "out" / "leer.bin"));
    EXPECT_EQ(fs::file_size(dir / "out" / "leer.bin"), 0u);
    EXPECT_EQ(dialog_names(), (std::vector<std::string>{"quillaret-export.bin", "quillaret-export.bin"}));
    EXPECT_EQ(log.out, "[desktop][blob-download] Saved quillaret-export.bin\n"
                       "[desktop][blob-download] Cancelled for quillaret-export.bin\n");
}

TEST_F(BlobDownload, ThePagesNameReachesTheLogEscaped) {
    Captured log;
    Outcome saved = start("a\u2028b\u2029fdp.exe", "QQ==");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "a.bin"));
    Outcome cancelled = start(".\u2028.\u2029x", "QQ==");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, std::nullopt));
    log.take();
    ASSERT_TRUE(saved.ready());
    ASSERT_TRUE(cancelled.ready());
    EXPECT_EQ(dialog_names(), (std::vector<std::string>{"a\u2028b\u2029fdp.exe", "x"}));
    EXPECT_EQ(log.out, "[desktop][blob-download] Saved a\\u{2028}b\\u{2029}fdp.exe\n"
                       "[desktop][blob-download] Cancelled for x\n");
}

// A name that reads as something it is not: the dialog would show "hiddenexe.txt" for a file
// that ends in ".exe". The override never reaches the proposed name nor the file on disk.
TEST_F(BlobDownload, FormatCharactersNeverReachTheSavedName) {
    Captured log;
    Outcome saved = start("hidden\u202Etxt.exe", "QQ==");
    ASSERT_EQ(dialog_names(), std::vector<std::string>{"hidden_txt.exe"});
    // The user keeps the proposed name, as the panel offers it.
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / dialog_names().at(0)));
    Outcome isolated = start("\u2067Rechnung\u2069.pdf\u200F", "QQ==");
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, dir / "out" / dialog_names().at(1)));
    log.take();
    EXPECT_TRUE(saved.get().value_or(false));
    EXPECT_TRUE(isolated.get().value_or(false));
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"_Rechnung_.pdf_", "hidden_txt.exe"}));
    EXPECT_EQ(read_file(dir / "out" / "hidden_txt.exe"), "A");
    EXPECT_EQ(log.out, "[desktop][blob-download] Saved hidden_txt.exe\n"
                       "[desktop][blob-download] Saved _Rechnung_.pdf_\n");
}

// A place that cannot be written: the failure is logged with the page's text, the user is told
// over the window whose page asked, and once they have closed the message the panel opens again
// there with the same name; the place chosen then holds exactly the bytes.
TEST_F(BlobDownload, APlaceThatCannotBeWrittenIsToldAndTheUserAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(open_window("main"));
    ASSERT_NO_FATAL_FAILURE(open_window("child-1"));
    struct Case {
        std::string name;
        platform::SaveDestination place;
        std::string reason;
        std::string logged;
    };
    std::vector<Case> cases;
    for (const UnwritablePlace& place : unwritable_places(dir.path())) {
        cases.push_back({place.name, place.folder / "a.csv", place.reason(),
                         "[desktop][blob-download] Failed writing file: " + place.reason() + "\n"});
    }
    cases.push_back({"a place named only by a URL", platform::SaveDestination::from_url("sftp://host/a.csv"),
                     "URL is not a valid path",
                     "[desktop][blob-download] Invalid destination path: URL is not a valid path\n"});
    const std::string bytes("a;b\n\0\xff;2\n", 10);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::size_t first = dialog_names().size();
        const fs::path target = dir / "out" / ("bericht-" + std::to_string(i) + ".csv");
        Captured log;
        Outcome outcome = start("Bericht.csv", base64::encode(bytes), "child-1");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(first, c.place));
        EXPECT_FALSE(outcome.ready()) << "the page waits while the user is asked again";
        ASSERT_EQ(messages().size(), i + 1);
        EXPECT_EQ(messages().back(), (Shown{"child-1", "Die Datei konnte nicht gespeichert werden.", c.reason}));
        EXPECT_FALSE(c.reason.empty());
        EXPECT_EQ(dialog_names().size(), first + 1) << "no second panel to cover the message";

        ASSERT_NO_FATAL_FAILURE(close_message(i));
        ASSERT_EQ(dialog_names().size(), first + 2);
        EXPECT_EQ(dialog_names().back(), "Bericht.csv");
        EXPECT_EQ(dialog_windows().back(), "child-1");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(first + 1, target));
        log.take();
        ASSERT_TRUE(outcome.ready());
        EXPECT_EQ(outcome.get(), CommandResult(true));
        EXPECT_EQ(read_file(target), bytes);
        EXPECT_EQ(log.err, c.logged);
        EXPECT_EQ(log.out, "[desktop][blob-download] Saved Bericht.csv\n");
    }
    EXPECT_EQ(names_in(dir / "read-only"), std::vector<std::string>{});
}

// After a place that failed, a second failure tells and asks again too; a cancel then is a
// cancel, so that the page takes no way of its own around it. A panel that can no longer be
// shown, before or after the message, ends with the failure's text.
TEST_F(BlobDownload, AfterAFailedPlaceACancelIsACancelAndAPanelThatCannotBeShownTheFailure) {
    ASSERT_NO_FATAL_FAILURE(open_window("main"));
    write_file(dir / "out" / "a-file", "x");
    const fs::path bad = dir / "out" / "a-file" / "a.txt";
    const std::string failed = "Failed writing file: Not a directory";
    {
        Captured log;
        Outcome outcome = start("a.txt", "QQ==");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(0, bad));
        ASSERT_NO_FATAL_FAILURE(close_message(0));
        ASSERT_NO_FATAL_FAILURE(answer_dialog(1, bad));
        EXPECT_FALSE(outcome.ready());
        ASSERT_EQ(messages().size(), 2u);
        ASSERT_NO_FATAL_FAILURE(close_message(1));
        EXPECT_EQ(dialog_names(), (std::vector<std::string>{"a.txt", "a.txt", "a.txt"}));
        ASSERT_NO_FATAL_FAILURE(answer_dialog(2, std::nullopt));
        log.take();
        ASSERT_TRUE(outcome.ready());
        EXPECT_EQ(outcome.get(), CommandResult(false));
        EXPECT_EQ(log.err, "[desktop][blob-download] " + failed + "\n[desktop][blob-download] " + failed + "\n");
        EXPECT_EQ(log.out, "[desktop][blob-download] Cancelled for a.txt\n");
    }
    {
        // The loop ends while the message is up: the panel cannot open again. (A panel that
        // cannot be shown keeps its window's turn for good, so each case has a window of its own.)
        ASSERT_NO_FATAL_FAILURE(open_window("child-1"));
        ASSERT_NO_FATAL_FAILURE(open_window("child-2"));
        Captured log;
        Outcome outcome = start("a.txt", "QQ==", "child-1");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(3, bad));
        h.backend->loop_ended = true;
        ASSERT_NO_FATAL_FAILURE(close_message(2));
        EXPECT_EQ(error_of(outcome), failed);
        // The loop ends before the write fails: no message can be shown.
        h.backend->loop_ended = false;
        Outcome second = start("a.txt", "QQ==", "child-2");
        h.backend->loop_ended = true;
        ASSERT_NO_FATAL_FAILURE(answer_dialog(4, bad));
        EXPECT_EQ(error_of(second), failed);
        EXPECT_EQ(messages().size(), 3u);
        // And no panel at all: the hand-over's own failure, as ever.
        Outcome closed = start("a.txt", "QQ==", "child-2");
        EXPECT_EQ(error_of(closed), "Save dialog channel closed: channel closed");
        EXPECT_EQ(dialog_names().size(), 5u);
    }
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a-file"});
}

// Through the bridge: a page whose save failed and was then cancelled hears of a cancel.
TEST_F(BlobDownload, TheBridgeAnswersACancelAfterAFailedPlaceAsACancel) {
    h.backend->with_state([](platform::headless::HeadlessBackend& b) {
        b.build_config.command_handler = shell::dispatch_command;
        b.build_config.authorize = [](const platform::CallSite&) { return std::optional<std::string>{}; };
    });
    ASSERT_NO_FATAL_FAILURE(open_window("main"));
    platform::WebviewConfig content;
    content.label = "content";
    content.url = platform::WebviewUrl::external("https://app.quillaret.example/");
    ASSERT_TRUE(h.backend->add_webview("main", content));
    write_file(dir / "out" / "a-file", "x");

    Captured log;
    auto answer = h.backend->invoke(h.app, "content", "save_blob_download",
                                    nlohmann::json{{"filename", "x.txt"}, {"dataBase64", "eHl6"}});
    h.backend->join_tasks();
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "a-file" / "x.txt"));
    EXPECT_FALSE(answer->has_value());
    ASSERT_NO_FATAL_FAILURE(close_message(0));
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, std::nullopt));
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->ok);
    EXPECT_EQ((*answer)->value, false);
}

// Through the bridge: the task that read the arguments ends while the panel is open, so no
// worker of the task runtime waits for the user; the page's promise settles afterwards.
TEST_F(BlobDownload, NoTaskWaitsWhileThePanelIsOpen) {
    h.backend->with_state([](platform::headless::HeadlessBackend& b) {
        b.build_config.command_handler = shell::dispatch_command;
        b.build_config.authorize = [](const platform::CallSite&) { return std::optional<std::string>{}; };
    });
    platform::WindowConfig window;
    window.label = "main";
    ASSERT_TRUE(h.backend->create_window(window));
    platform::WebviewConfig content;
    content.label = "content";
    content.url = platform::WebviewUrl::external("https://app.quillaret.example/");
    ASSERT_TRUE(h.backend->add_webview("main", content));

    Captured log;
    auto answer = h.backend->invoke(h.app, "content", "save_blob_download",
                                    nlohmann::json{{"filename", "x.txt"}, {"dataBase64", "eHl6"}});
    h.backend->join_tasks();  // returns: nothing is blocked on the panel
    EXPECT_FALSE(answer->has_value());
    ASSERT_EQ(dialog_names(), std::vector<std::string>{"x.txt"});
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, dir / "out" / "x.txt"));
    log.take();
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->ok);
    EXPECT_EQ((*answer)->value, true);
    EXPECT_EQ(read_file(dir / "out" / "x.txt"), "xyz");
}

// The page's save panels take their turn over their window like every other: one open at a
// time, a few waiting, and a call beyond that fails as a panel that could not be shown does.
TEST_F(BlobDownload, PanelsWaitTheirTurnOverTheirWindow) {
    const std::string data = base64::encode(std::string_view("x"));
    Captured log;
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < SaveDialogQueue::max_waiting + 2; ++i) {
        outcomes.push_back(start("datei-" + std::to_string(i) + ".txt", data));
    }
    Outcome other = start("anderes.txt", data, "child-1");
    // "main": one open, max_waiting waiting, the last refused; "child-1" opens at once.
    EXPECT_EQ(dialog_names(), (std::vector<std::string>{"datei-0.txt", "anderes.txt"}));
    ASSERT_TRUE(outcomes.back().ready());
    EXPECT_EQ(error_of(outcomes.back()), "Save dialog channel closed: channel closed");
    outcomes.pop_back();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::size_t index = i == 0 ? 0 : i + 1;
        EXPECT_FALSE(outcomes[i].ready()) << i;
        ASSERT_EQ(dialog_names().at(index), "datei-" + std::to_string(i) + ".txt");
        ASSERT_NO_FATAL_FAILURE(answer_dialog(index, dir / "out" / ("datei-" + std::to_string(i) + ".txt")));
        ASSERT_TRUE(outcomes[i].ready()) << i;
        EXPECT_EQ(outcomes[i].get(), CommandResult(true));
    }
    ASSERT_NO_FATAL_FAILURE(answer_dialog(1, std::nullopt));
    EXPECT_EQ(other.get(), CommandResult(false));
    EXPECT_EQ(dialog_names().size(), SaveDialogQueue::max_waiting + 2);
    EXPECT_EQ(names_in(dir / "out").size(), SaveDialogQueue::max_waiting + 1);
}

// A name longer than a file system takes is proposed cut to fit, with its extension.
TEST_F(BlobDownload, AnOverlongNameIsProposedCutToFit) {
    Captured log;
    Outcome outcome = start(std::string(600, 'B') + ".csv", base64::encode(std::string_view("x")));
    ASSERT_EQ(dialog_names(), std::vector<std::string>{std::string(251, 'B') + ".csv"});
    ASSERT_NO_FATAL_FAILURE(answer_dialog(0, std::nullopt));
    EXPECT_EQ(outcome.get(), CommandResult(false));
}

}  // namespace
}  // namespace quillaret::downloads::testing
