/* A GIO app with a main loop, as a monitored app sees the network: prints what its default
 * network monitor says at start and on every change, with a sync and an async reachability
 * check, and what the probe's in-app hook says. SIGUSR1 makes the monitor announce a change as
 * its backend does when the real network changes. Ends after the seconds given (default 30). */
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static GSocketConnectable* target;

static void print_state(const char* what, GNetworkMonitor* monitor) {
    GError* error = NULL;
    gboolean reach = g_network_monitor_can_reach(monitor, target, NULL, &error);
    gboolean property = FALSE;
    g_object_get(monitor, "network-available", &property, NULL);
    printf("%s available=%d connectivity=%d reach=%d error=%d property=%d\n", what,
           g_network_monitor_get_network_available(monitor),
           (int)g_network_monitor_get_connectivity(monitor), reach, error ? error->code : 0,
           property);
    fflush(stdout);
    g_clear_error(&error);
}

static void reached(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    GError* error = NULL;
    gboolean reach = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
    printf("reach-async=%d error=%d main-thread=%d\n", reach, error ? error->code : 0,
           g_main_context_is_owner(g_main_context_default()));
    fflush(stdout);
    g_clear_error(&error);
}

static void changed(GNetworkMonitor* monitor, gboolean available, gpointer data) {
    (void)data;
    printf("signal available=%d main-thread=%d\n", available,
           g_main_context_is_owner(g_main_context_default()));
    print_state("changed", monitor);
    g_network_monitor_can_reach_async(monitor, target, NULL, reached, NULL);
}

/* Called by the probe when its offline switch changes. */
__attribute__((visibility("default"))) void TardigonNetworkDidChange(int offline) {
    printf("hook offline=%d\n", offline);
    fflush(stdout);
}

static gboolean real_change(gpointer monitor) {
    g_signal_emit_by_name(monitor, "network-changed", TRUE);
    g_object_notify(monitor, "connectivity");
    printf("real change announced\n");
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    target = g_network_address_new("127.0.0.1", 9);
    g_signal_connect(monitor, "network-changed", G_CALLBACK(changed), NULL);
    g_unix_signal_add(SIGUSR1, real_change, monitor);
    print_state("start", monitor);
    g_timeout_add_seconds(argc > 1 ? atoi(argv[1]) : 30, quit, loop);
    g_main_loop_run(loop);
    g_object_unref(target);
    g_main_loop_unref(loop);
    return 0;
}
