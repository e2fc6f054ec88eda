/* Loaded into the test window with LD_PRELOAD by bench_backup_stall.py: a GLib timeout on the
 * default main context every millisecond, and one line "END_US GAP_US" (CLOCK_MONOTONIC) in the
 * file named by TRELM_MAIN_LOOP_PROBE for every turn of the loop that came more than 5 ms after
 * the one before. Only the window process probes itself; its web and network processes, which
 * inherit the preload, do nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *probe_file;
static gint64 last_turn;

static gboolean on_tick(gpointer unused) {
    (void)unused;
    gint64 now = g_get_monotonic_time();
    if (now - last_turn > 5000) {
        fprintf(probe_file, "%" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", now, now - last_turn);
        fflush(probe_file);
    }
    last_turn = now;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void start_probe(void) {
    const char *path = getenv("TRELM_MAIN_LOOP_PROBE");
    if (path == NULL || strcmp(program_invocation_short_name, "trelm-test-window") != 0) return;
    probe_file = fopen(path, "a");
    if (probe_file == NULL) return;
    last_turn = g_get_monotonic_time();
    g_timeout_add(1, on_tick, NULL);
}
