// The command bridge in real web views: admitted, refused and raw calls, page scripts and
// frames that try to forge calls, and large payloads both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "window_pages.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;

// ---------------------------------------------------------------------------------------------
// The command bridge

TEST(GtkBridge, AdmittedRefusedUnknownRawAndLateCalls) {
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
        EXPECT_EQ((*h.wait_report("raw"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("raw-buffer"))["value"], "bytes");
        EXPECT_EQ((*h.wait_report("json"))["value"], "json");
        EXPECT_EQ((*h.wait_report("later"))["value"], "from a task");
        EXPECT_EQ(*h.wait_report("mixed"), nlohmann::json({{"proto", "key"}, {"n", 5}, {"big", true}}));
        EXPECT_EQ(*h.wait_report("parallel"), nlohmann::json({1, 2, 3}));

        // A refused call never reached the handler; every call was judged for the page the
        // web view showed, by its labels.
        for (const SeenCall& call : h.handled()) EXPECT_NE(call.command, "forbidden");
        bool raw_seen = false;
        for (const SeenCall& call : h.handled()) {
            if (call.command == "bytes" && !call.args) raw_seen = true;
        }
        EXPECT_TRUE(raw_seen);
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
        auto direct = h.wait_report("direct");
        ASSERT_TRUE(direct);
        EXPECT_EQ(*direct, "no handler");
        auto after = h.wait_report("after");
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["frozen"], "function");
        EXPECT_EQ((*after)["echo"]["got"]["value"], 7);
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
    auto frame_for = [&](const std::string& which) {
        std::string text = frame_script;
        text.replace(text.find("WHICH"), 5, "'" + which + "'");
        return text;
    };
    nlohmann::json sources = {{"data", frame_for("data")}, {"sandboxed", frame_for("sandboxed")}};
    // Inside a script element "</script>" would end it: the sources are written with "<\/".
    std::string sources_text = sources.dump();
    for (std::size_t at = sources_text.find("</"); at != std::string::npos; at = sources_text.find("</", at)) {
        sources_text.replace(at, 2, "<\\/");
    }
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
        ASSERT_TRUE(Harness::wait_until([&] { return h.reports("frame").size() == 2; }, 20s))
            << nlohmann::json(h.reports("page-error")).dump() << nlohmann::json(h.reports("frame")).dump()
            << nlohmann::json(h.reports("frame-loaded")).dump();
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
        auto large = h.wait_report("large", 150s);
        ASSERT_TRUE(large);
        EXPECT_EQ((*large)["sent"]["ok"], true);
        EXPECT_EQ((*large)["sent"]["value"], 140000000);
        EXPECT_EQ((*large)["received"], 140000000);
        std::printf("140 million characters: page to native %.0f ms, native to page %.0f ms\n",
                    (*large)["sentMs"].get<double>(), (*large)["receivedMs"].get<double>());
    });
}
