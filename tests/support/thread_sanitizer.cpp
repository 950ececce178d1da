// ThreadSanitizer's settings for the real-window tests, built into them in a ThreadSanitizer
// build; options in TSAN_OPTIONS are read after these and win.
//
// GLib, GTK, WebKitGTK and JavaScriptCore are not built with ThreadSanitizer. It cannot see
// their own atomics and locks, only the C library calls they make (malloc, free, memcpy...),
// and reports those as races between threads that the libraries do order: hundreds a test,
// every one of them in those libraries. ignore_noninstrumented_modules leaves out the memory
// accesses of exactly those calls, made from a library that is not instrumented. Every access
// of our own code is still checked, and locks taken anywhere still order threads for it.
// WebKit's web processes are not instrumented: the options they inherit do nothing there.
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=" QUILLARET_TSAN_SUPPRESSIONS;
}
