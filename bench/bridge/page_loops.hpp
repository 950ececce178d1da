// What the bridge benchmark and its floor share word for word: the page loops and the Google
// benchmarks that drive them. Each program gives its page call(command, args) -> Promise over
// its own channel and measure(name, promise), and answers the page's commands "noop" (null),
// "length" (the byte length of args.data) and "result" (a measurement, as measure sends it).
#pragma once

#include <expected>
#include <string>

#include <glib.h>

namespace quillaret::bench {

inline constexpr const char* bridge_page_loops = R"JS(<script>
async function roundTrips(n) {
  var t0 = performance.now();
  for (var i = 0; i < n; i++) await call('noop');
  return performance.now() - t0;
}
async function large(n) {
  var text = 'x'.repeat(n);
  var t0 = performance.now();
  var got = await call('length', {data: text});
  if (got !== n) throw new Error('wrong length ' + got);
  return performance.now() - t0;
}
</script>)JS";

// Given by each program: evaluates `call` (a promise of milliseconds) in its page through
// measure(); the milliseconds, or the page's error text. Called from the benchmarks' thread.
std::expected<double, std::string> measure_page(const std::string& name, const std::string& call);

// Registers RoundTrips and LargeArgument/<n>, and Growth when `growth` is set (300,000 calls
// with the process's anonymous memory read after the first 50,000 and at the end; run it
// alone, in a process of its own). Starts the main loop's 2 ms timer that times its pauses:
// call on the main thread, before the loop runs.
void register_bridge_benchmarks(bool growth);

}  // namespace quillaret::bench
