// The command bridge in real web views: admitted, refused and raw calls, page scripts and
// frames that try to forge calls, large payloads both ways, and calls that keep their turn while
// large arguments are decoded elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

// ---------------------------------------------------------------------------------------------
// The command bridge

TEST(GtkBridge, AdmittedRefusedUnknownRawAndLateCalls) {
    // Each call in the page waits for the answer to the one before. Only the "parallel" step sends
    // three calls at once.
    Harness harness;
    harness.pages.add("/bridge.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      await report('echo', await settle(b.invoke('echo', {value: 42, text: 'ä'})));
      await report('forbidden', await settle(b.invoke('forbidden', {value: 1})));
      await report('unknown', await settle(b.invoke('nope')));
      await report('failing', await settle(b.invoke('fail', {})));
      await report('raw', await settle(b.invoke('bytes', new Uint8Array([1, 2, 3]))));
      await report('raw-buffer', await settle(b.invoke('bytes', new ArrayBuffer(8))));
      await report('json', await settle(b.invoke('bytes', {a: 1})));
      await report('later', await settle(b.invoke('later', {})));
      var mixed = JSON.parse('{"__proto__": "kein Prototyp", "n": 5}');
      mixed.big = 'ä'.repeat(70000);
      var back = await settle(b.invoke('echo', mixed));
      await report('mixed', {proto: back.value.got.__proto__ === 'kein Prototyp' ? 'key' : 'lost',
                             n: back.value.got.n, big: back.value.got.big === mixed.big});
      var all = await Promise.all([b.invoke('echo', {n: 1}), b.invoke('echo', {n: 2}), b.invoke('echo', {n: 3})]);
      await report('parallel', all.map(function (r) { return r.got.n; }));
      await report('done', true);
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Brücke", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "bridge.html", {0, 0}, {800, 500})));
        ASSERT_TRUE(h.wait_report("done"));
        auto echo = *h.wait_report("echo");
        EXPECT_EQ(echo["ok"], true);
        EXPECT_EQ(echo["value"]["got"]["value"], 42);
        EXPECT_EQ(echo["value"]["got"]["text"], "ä");
        EXPECT_EQ(echo["value"]["webview"], "content");
        auto forbidden = *h.wait_report("forbidden");
        EXPECT_EQ(forbidden["ok"], false);
        EXPECT_EQ(forbidden["value"], "Command forbidden not allowed by ACL");
        auto unknown = *h.wait_report("unknown");
        EXPECT_EQ(unknown["ok"], false);
        EXPECT_EQ(unknown["value"], "Command nope not found");
        auto failing = *h.wait_report("failing");
        EXPECT_EQ(failing["ok"], false);
        EXPECT_EQ(failing["value"], "the command failed");
        // A Uint8Array and an ArrayBuffer are both expected to reach the handler in the raw form,
        // for which the "bytes" command answers "bytes". A plain object goes as JSON and gets
        // "json".
        EXPECT_EQ((*h.wait_report("raw"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("raw-buffer"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("json"))["value"], "json");
        EXPECT_EQ((*h.wait_report("later"))["value"], "from a task");
        // A "__proto__" key made by JSON.parse must come back as an ordinary key. The 70000
        // two-byte characters of big must come back equal.
        EXPECT_EQ(*h.wait_report("mixed"), nlohmann::json({{"proto", "key"}, {"n", 5}, {"big", true}}));
        // Promise.all keeps call order, so [1, 2, 3] means each answer reached its own call
        // although the three were in flight together.
        EXPECT_EQ(*h.wait_report("parallel"), nlohmann::json({1, 2, 3}));

        // A refused call never reached the handler; every call was judged for the page the
        // web view showed, by its labels.
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "forbidden");
        // A "bytes" call that arrives without parsed args is the raw form; at least one must have
        // reached the handler.
        bool raw_seen = false;
        for (const SeenCall& call : h.handled()) {
            if (call.command == "bytes" && !call.args) raw_seen = true;
        }
        EXPECT_TRUE(raw_seen);
        // Every call judged was judged with the page's address and the window and web view labels
        // it was made from.
        for (const SeenCall& call : h.authorized()) {
            EXPECT_EQ(call.page, "app://localhost/bridge.html");
            EXPECT_EQ(call.window, "main");
            EXPECT_EQ(call.webview, "content");
        }
    });
}

TEST(GtkBridge, PageScriptsCannotHijackOrForgeCalls) {
    Harness harness;
    harness.pages.add("/hijack.html", page(R"(<script>
    (async function () {
      // The message handler belongs to the bridge's own script world: the page has none.
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge;
      await report('direct', handler ? await handler.postMessage({command: 'echo', kind: 'json', args: '{"direct":1}'}) : 'no handler');
      // Replacing what the bridge uses changes nothing for it.
      JSON.stringify = function () { return '"hijacked"'; };
      JSON.parse = function () { return {ok: true, value: 'forged'}; };
      Promise.prototype.then = function () { throw new Error('then replaced'); };
      EventTarget.prototype.dispatchEvent = function () { throw new Error('dispatch replaced'); };
      var stillWorks;
      try {
        stillWorks = await window.__quillaretBridge.invoke('echo', {value: 7});
      } catch (e) { stillWorks = 'error: ' + e; }
      window.__quillaretBridge = null;
      try { window.__quillaretBridge.invoke = null; } catch (e) {}
      delete window.__quillaretBridge;
      var frozen = typeof window.__quillaretBridge.invoke;
      window.__quillaretBridge.invoke('report', {name: 'after', value: {echo: stillWorks, frozen: frozen}});
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Brücke", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "hijack.html", {0, 0}, {800, 500})));
        // The page's own script world is expected to see no message handler at all, so the script
        // reports "no handler" without posting.
        auto direct = h.wait_report("direct");
        ASSERT_TRUE(direct);
        EXPECT_EQ(*direct, "no handler");
        auto after = h.wait_report("after");
        ASSERT_TRUE(after);
        // After the page assigns null to the global and deletes it, invoke is still a function:
        // the page cannot take the bridge away.
        EXPECT_EQ((*after)["frozen"], "function");
        // The echo still answered correctly after the page replaced JSON, Promise.prototype.then
        // and dispatchEvent.
        EXPECT_EQ((*after)["echo"]["got"]["value"], 7);
        // No call carrying the "direct" key may reach either the authority or the handler.
        for (const SeenCall& call : h.authorized()) {
            EXPECT_FALSE(call.command == "echo" && call.args && call.args->contains("direct"));
        }
        for (const SeenCall& call : h.handled()) {
            ASSERT_TRUE(!call.args || !call.args->contains("direct")) << "a forged call reached the handler";
        }
    });
}

TEST(GtkBridge, FramesOfAnotherOriginCannotCallAnything) {
    Harness harness;
    // The frame tries the page global of the top frame, its own, and the message handler.
    const std::string frame_script = R"(<script>
      var results = {which: WHICH};
      try { results.own = typeof window.__quillaretBridge; } catch (e) { results.own = 'error'; }
      try { top.__quillaretBridge.invoke('echo', {fromFrame: 1}); results.top = 'reached'; }
      catch (e) { results.top = 'blocked'; }
      var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillaretBridge;
      function done() { parent.postMessage(results, '*'); }
      try {
        if (!h) { results.direct = 'no handler'; done(); }
        else h.postMessage({token: '', command: 'echo', kind: 'json', args: '{"fromFrame":2}'})
          .then(function (r) { results.direct = r; done(); }, function (e) { results.direct = 'rejected ' + e; done(); });
      } catch (e) { results.direct = 'threw ' + e; done(); }
    </script>)";
    // Replaces the five-character placeholder WHICH with the quoted label, so each frame's report
    // names which frame sent it.
    auto frame_for = [&](const std::string& which) {
        std::string text = frame_script;
        text.replace(text.find("WHICH"), 5, "'" + which + "'");
        return text;
    };
    nlohmann::json sources = {{"data", frame_for("data")}, {"sandboxed", frame_for("sandboxed")}};
    // Inside a script element "</script>" would end it: the sources are written with "<\/".
    std::string sources_text = sources.dump();
    // Each "</" becomes "<\/". In a JSON string "\/" reads back as "/", so the frame sources are
    // unchanged once parsed. The search resumes at the new "<", which is no longer followed by
    // "/".
    for (std::size_t at = sources_text.find("</"); at != std::string::npos; at = sources_text.find("</", at)) {
        sources_text.replace(at, 2, "<\\/");
    }
    // One frame is a data: URL and the other a srcdoc sandboxed with allow-scripts only. Each
    // frame posts its results to the page, which reports them as "frame".
    harness.pages.add("/frames.html", page(R"(<script>
      var sources = )" + sources_text + R"(;
      window.addEventListener('message', function (e) { report('frame', e.data); });
      document.addEventListener('DOMContentLoaded', function () {
        var a = document.createElement('iframe');
        a.src = 'data:text/html,' + encodeURIComponent(sources.data);
        a.onload = function () { report('frame-loaded', 'data'); };
        document.body.appendChild(a);
        var b = document.createElement('iframe');
        b.setAttribute('sandbox', 'allow-scripts');
        b.srcdoc = sources.sandboxed;
        b.onload = function () { report('frame-loaded', 'sandboxed'); };
        document.body.appendChild(b);
      });
    </script><body></body>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Rahmen", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "frames.html", {0, 0}, {800, 500})));
        // Waits for both frames' results. On a timeout it prints page errors, frame results and
        // frame loads to show where it stopped.
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("frame").size() == 2; }, 20s))
            << nlohmann::json(h.reports("page-error")).dump() << nlohmann::json(h.reports("frame")).dump()
            << nlohmann::json(h.reports("frame-loaded")).dump();
        // For each frame the test expects the following. It sees no bridge global of its own.
        // Calling the top frame's bridge throws. It finds no message handler.
        for (const auto& result : h.reports("frame")) {
            SCOPED_TRACE(result.dump());
            EXPECT_EQ(result["own"], "undefined");
            EXPECT_EQ(result["top"], "blocked");
            std::string direct = result["direct"].get<std::string>();
            // The message handler belongs to the top frame's bridge world: no frame reaches it.
            EXPECT_EQ(direct, "no handler");
        }
        // Nothing from the frames reached the authority or the handler.
        for (const SeenCall& call : h.authorized()) EXPECT_NE(call.command, "echo");
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "echo");
    });
}

// Sends 140,000,000 characters to "length" and asks "big" for as many back. Both directions are
// timed in the page and printed below.
TEST(GtkBridge, LargePayloadPassesBothWays) {
    Harness harness;
    harness.pages.add("/large.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      var text = 'x'.repeat(140000000);
      var t0 = performance.now();
      var length = await settle(b.invoke('length', {data: text}));
      var t1 = performance.now();
      text = null;
      var back = await settle(b.invoke('big', {n: 140000000}));
      var t2 = performance.now();
      await report('large', {sent: length, sentMs: t1 - t0,
                             received: back.ok ? back.value.length : back.value, receivedMs: t2 - t1});
    })();
    </script>)"));
    harness.run([](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Groß", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "large.html", {0, 0}, {800, 500})));
        // Waits up to 150 seconds, because both payloads are large.
        auto large = h.wait_report("large", 150s);
        ASSERT_TRUE(large);
        EXPECT_EQ((*large)["sent"]["ok"], true);
        EXPECT_EQ((*large)["sent"]["value"], 140000000);
        EXPECT_EQ((*large)["received"], 140000000);
        std::printf("140 million characters: page to native %.0f ms, native to page %.0f ms\n",
                    (*large)["sentMs"].get<double>(), (*large)["receivedMs"].get<double>());
    });
}

// Calls whose arguments are large are decoded on workers while the calls after them wait their
// turn: the handler sees every call on the main thread, in the order the page made them, though
// the page did not wait for one answer before the next call. Answers given later from other
// threads, large ones among them, each reach their own call.
TEST(GtkBridge, LargeCallsKeepTheirTurnAndAnswersComeFromAnyThread) {
    // Per call: the length of the text it sends (0: none) and of the text it asks back.
    struct Turn {
        // Length of the text this call sends; 0 means the call sends no text.
        std::size_t sent;
        // Length of the text this call asks to get back.
        std::size_t asked;
    };
    // Eight calls mixing large and small payloads both ways. For example, call 0 sends 400000
    // characters and asks for 10, and call 1 sends nothing and asks for 100000.
    const std::vector<Turn> turns = {{400000, 10}, {0, 100000}, {200000, 0},   {5, 300000},
                                     {100000, 70000}, {0, 0},   {70000, 200000}, {0, 5}};
    nlohmann::json plan = nlohmann::json::array();
    // The plan is written into the page, so the page and the checks below work from the same
    // numbers.
    for (const Turn& turn : turns) plan.push_back({{"sent", turn.sent}, {"asked", turn.asked}});
    Harness harness;
    std::mutex mutex;
    std::vector<int> seen;
    bool all_on_main = true;
    harness.extra_commands = [&](platform::Invoke& call) -> bool {
        // Returning false leaves every other command to the harness's own handling.
        if (call.command != "turn") return false;
        const nlohmann::json args = call.args.value_or(nlohmann::json());
        const int n = args.value("n", -1);
        const std::string text = args.value("text", std::string());
        {
            // seen and all_on_main are guarded by the mutex and read again after run() returns.
            std::lock_guard lock(mutex);
            seen.push_back(n);
            all_on_main = all_on_main && harness.backend->is_main_thread();
        }
        const std::size_t asked = args.value("asked", std::size_t(0));
        // The page fills call n's text with the letter 'a' + n, so call 2 sends 200000 'c's. got
        // is the full length only if the text arrived whole and is this call's own. A call that
        // sends nothing compares empty with empty and gets 0.
        const bool whole = text == std::string(text.size(), static_cast<char>('a' + n));
        nlohmann::json answer = {{"n", n}, {"got", whole ? text.size() : std::size_t(0)},
                                 {"back", std::string(asked, static_cast<char>('A' + n))}};
        // A copy of the responder, so that it can move into the task below.
        platform::Responder responder = call.responder;
        // Even calls are answered at once on the main thread, odd ones from a task on another
        // thread. So call 1's 100000 characters go back from elsewhere.
        if (n % 2 == 0) {
            responder.resolve(std::move(answer));
        } else {
            // The task owns its copies of the responder and the answer; mutable lets it move the
            // answer into resolve.
            harness.backend->spawn([responder, answer = std::move(answer)]() mutable {
                responder.resolve(std::move(answer));
            });
        }
        // Returning true claims the call; its answer comes through the responder, now or later.
        return true;
    };
    harness.pages.add("/turns.html", page(R"(<script>
    (async function () {
      var b = window.__quillaretBridge;
      var plan = )" + plan.dump() + R"(;
      var calls = plan.map(function (turn, n) {
        var args = {n: n, asked: turn.asked};
        if (turn.sent > 0) args.text = String.fromCharCode(97 + n).repeat(turn.sent);
        return settle(b.invoke('turn', args));
      });
      var answers = await Promise.all(calls);
      report('turns', answers.map(function (a, n) {
        if (!a.ok) return a;
        var back = a.value.back;
        return {n: a.value.n, got: a.value.got, back: back.length,
                whole: back === String.fromCharCode(65 + n).repeat(plan[n].asked)};
      }));
    })();
    </script>)"));
    harness.run([&](Harness& h) {
        ASSERT_TRUE(h.backend->create_window(main_window("Reihenfolge", true)));
        ASSERT_TRUE(h.backend->add_webview("main", webview("content", "turns.html", {0, 0}, {800, 500})));
        // Up to 60 seconds for all eight answers.
        auto answers = h.wait_report("turns", 60s);
        ASSERT_TRUE(answers);
        // The dump is cut to 2000 characters because the answers can hold large text.
        ASSERT_EQ(answers->size(), turns.size()) << answers->dump().substr(0, 2000);
        for (std::size_t n = 0; n < turns.size(); ++n) {
            SCOPED_TRACE("call " + std::to_string(n));
            EXPECT_EQ((*answers)[n], nlohmann::json({{"n", n}, {"got", turns[n].sent},
                                                     {"back", turns[n].asked}, {"whole", true}}));
        }
    });
    // run() has returned by now, and the lock pairs with the handler's writes.
    std::lock_guard lock(mutex);
    std::vector<int> in_order(turns.size());
    for (std::size_t n = 0; n < turns.size(); ++n) in_order[n] = static_cast<int>(n);
    // Calls 0, 2, 4 and 6 carry large text, yet the handler must have seen 0 through 7 in order.
    EXPECT_EQ(seen, in_order) << "every call reached the handler in the order the page made it";
    EXPECT_TRUE(all_on_main) << "the handler runs on the main thread";
}
