// Defaults of ThreadSanitizer for the test executables built under it, so that running
// them by hand behaves as in the test command.

// Debian's cpp-httplib (the tests' loopback servers) is a shared library built without
// the sanitizer: its function-local statics and its thread pool hand-overs are invisible
// to it and show up as races between the server's own threads. The launcher never links
// it.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }
