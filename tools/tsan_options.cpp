// Linked into every program of a ThreadSanitizer tree. A test that starts trelm-headless with an
// environment of its own, or never reads its exit status, still leaves its report in the tree's
// tsan-reports/, which scripts/tsan reads at the end.
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:log_path=" TRELM_TSAN_LOG ":suppressions=" TRELM_TSAN_SUPPRESSIONS;
}
