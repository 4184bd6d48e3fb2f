// Linked into the program only in the ThreadSanitizer build. Reports go to
// files in one directory instead of standard error: the end-to-end tests
// compare the program's output byte for byte, and many of them run it with
// an environment of their own, where TSAN_OPTIONS would not reach it.
// tests/tsan/check_reports.sh fails the run when that directory is not empty.
extern "C" const char* __tsan_default_options() { return "log_path=" PELLAQUIN_TSAN_REPORTS "/report"; }
