// sanitizer_defaults.cpp -- the sanitizer build's defaults, linked into each of its programs so that
// a test, a child process and a run by hand all behave alike.

// Memory that system libraries keep for the life of the process, and never free, is not a leak
// of ours: D-Bus (through Qt's platform integration) and glibc's locale loading. Everything else,
// Qt's own allocations included, stays checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:__argz_add_sep\n";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
