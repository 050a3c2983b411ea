/* The probe's network monitor for GIO, a module GIO loads itself (the preloaded library points
 * GIO_EXTRA_MODULES here), so every GIO app gets it whatever its binding: C, python3-gi, which
 * looks GIO's functions up in libgio itself, or Qt's glib backend. It stands in front of the
 * monitor GIO would have chosen: while the probe's offline switch is on the network is
 * unavailable, connectivity is local and nothing can be reached, each change of the switch is
 * announced on the monitor's own main context, and a real change that happens meanwhile is held
 * back. Property reads, the getters, can_reach and the signals all answer from one place. */
#include <dlfcn.h>
#include <gio/gio.h>

#define PROBE_MONITOR_PRIORITY 1000 /* above every monitor GIO ships */

typedef void (*NetworkObserver)(int offline, void* data);
typedef int (*IsOffline)(void);
typedef int (*WatchNetwork)(NetworkObserver observer, void* data, IsOffline* isOffline);

typedef struct {
    GObject parent;
    GNetworkMonitor* base; /* the monitor GIO would have chosen, or NULL */
    GMainContext* context; /* where the app hears of changes */
    gboolean announcing;   /* the probe itself is announcing a change */
} ProbeNetworkMonitor;

typedef struct {
    GObjectClass parent_class;
} ProbeNetworkMonitorClass;

enum { PROP_0, PROP_NETWORK_AVAILABLE, PROP_NETWORK_METERED, PROP_CONNECTIVITY };

static IsOffline probe_is_offline; /* the probe's switch, read live */

static void probe_network_monitor_iface_init(GNetworkMonitorInterface* iface);
static void probe_network_monitor_initable_iface_init(GInitableIface* iface);

/* GInitable first: GNetworkMonitor requires it. */
G_DEFINE_DYNAMIC_TYPE_EXTENDED(
    ProbeNetworkMonitor, probe_network_monitor, G_TYPE_OBJECT, 0,
    G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_INITABLE, probe_network_monitor_initable_iface_init)
        G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_NETWORK_MONITOR, probe_network_monitor_iface_init))

#define PROBE_NETWORK_MONITOR(o) ((ProbeNetworkMonitor*)(o))

static gboolean is_offline(void) {
    return probe_is_offline && probe_is_offline();
}

static gboolean available(ProbeNetworkMonitor* self) {
    if (is_offline())
        return FALSE;
    return self->base ? g_network_monitor_get_network_available(self->base) : TRUE;
}

static void probe_network_monitor_get_property(GObject* object, guint id, GValue* value,
                                               GParamSpec* pspec) {
    ProbeNetworkMonitor* self = PROBE_NETWORK_MONITOR(object);
    switch (id) {
    case PROP_NETWORK_AVAILABLE:
        g_value_set_boolean(value, available(self));
        break;
    case PROP_NETWORK_METERED:
        g_value_set_boolean(value,
                            self->base ? g_network_monitor_get_network_metered(self->base) : FALSE);
        break;
    case PROP_CONNECTIVITY:
        g_value_set_enum(value, is_offline() ? G_NETWORK_CONNECTIVITY_LOCAL
                                : self->base ? g_network_monitor_get_connectivity(self->base)
                                             : G_NETWORK_CONNECTIVITY_FULL);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

/* Connected first on the monitor itself: while offline, news of a real change is stopped before
 * the app's handlers hear it; the probe's own announcements pass. */
static void hold_back_change(GNetworkMonitor* monitor, gboolean available_now, gpointer data) {
    (void)available_now;
    (void)data;
    if (is_offline() && !PROBE_NETWORK_MONITOR(monitor)->announcing)
        g_signal_stop_emission_by_name(monitor, "network-changed");
}

static void hold_back_notify(GObject* monitor, GParamSpec* pspec, gpointer data) {
    (void)data;
    if (!is_offline() || PROBE_NETWORK_MONITOR(monitor)->announcing)
        return;
    const char* name = g_param_spec_get_name(pspec);
    if (g_str_equal(name, "network-available") || g_str_equal(name, "connectivity") ||
        g_str_equal(name, "network-metered")) {
        char* detailed = g_strconcat("notify::", name, NULL);
        g_signal_stop_emission_by_name(monitor, detailed);
        g_free(detailed);
    }
}

/* The real monitor's news, passed on as the app's monitor's own. */
static void base_changed(GNetworkMonitor* base, gboolean available_now, gpointer data) {
    (void)base;
    (void)available_now;
    ProbeNetworkMonitor* self = data;
    g_signal_emit_by_name(self, "network-changed", available(self));
}

static void base_notify(GObject* base, GParamSpec* pspec, gpointer data) {
    (void)base;
    const char* name = g_param_spec_get_name(pspec);
    if (g_str_equal(name, "network-available") || g_str_equal(name, "connectivity") ||
        g_str_equal(name, "network-metered"))
        g_object_notify(G_OBJECT(data), name);
}

/* Runs on the monitor's main context: the app hears the new state as from GIO itself. */
static gboolean announce(gpointer data) {
    ProbeNetworkMonitor* self = data;
    self->announcing = TRUE;
    /* As GIO's own monitors do: the properties first, then the signal. */
    g_object_notify(G_OBJECT(self), "network-available");
    g_object_notify(G_OBJECT(self), "connectivity");
    g_signal_emit_by_name(self, "network-changed", available(self));
    self->announcing = FALSE;
    return G_SOURCE_REMOVE;
}

/* Called by the probe on its own thread at each change of the switch. */
static void switch_changed(int now_offline, void* data) {
    (void)now_offline; /* the properties read the switch itself */
    ProbeNetworkMonitor* self = data;
    g_main_context_invoke_full(self->context, G_PRIORITY_DEFAULT, announce, g_object_ref(self),
                               g_object_unref);
}

/* The monitor GIO would have picked without this one: the best of the others that starts. */
static GNetworkMonitor* next_best_monitor(void) {
    GIOExtensionPoint* point = g_io_extension_point_lookup(G_NETWORK_MONITOR_EXTENSION_POINT_NAME);
    for (GList* item = point ? g_io_extension_point_get_extensions(point) : NULL; item;
         item = item->next) {
        GType type = g_io_extension_get_type(item->data);
        if (type == probe_network_monitor_get_type())
            continue;
        GObject* monitor = g_type_is_a(type, G_TYPE_INITABLE)
                               ? g_initable_new(type, NULL, NULL, NULL)
                               : g_object_new(type, NULL);
        if (monitor)
            return G_NETWORK_MONITOR(monitor);
    }
    return NULL;
}

static gboolean probe_network_monitor_initable_init(GInitable* initable, GCancellable* cancellable,
                                                    GError** error) {
    (void)cancellable;
    ProbeNetworkMonitor* self = PROBE_NETWORK_MONITOR(initable);
    /* The preloaded library's entry; it starts the probe, this being the app's first use of
     * the network monitor. Without it this monitor is not used. */
    WatchNetwork watch = (WatchNetwork)dlsym(RTLD_DEFAULT, "zr_probe_watch_network");
    if (!watch) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "No probe");
        return FALSE;
    }
    self->base = next_best_monitor();
    self->context = g_main_context_ref_thread_default();
    g_signal_connect(self, "network-changed", G_CALLBACK(hold_back_change), NULL);
    g_signal_connect(self, "notify", G_CALLBACK(hold_back_notify), NULL);
    if (self->base) {
        g_signal_connect_object(self->base, "network-changed", G_CALLBACK(base_changed), self, 0);
        g_signal_connect_object(self->base, "notify", G_CALLBACK(base_notify), self, 0);
    }
    /* The default monitor lives as long as the process; the probe's reference keeps it so. */
    IsOffline reader = NULL;
    if (watch(switch_changed, g_object_ref(self), &reader) != 0 || !reader) {
        g_object_unref(self);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "No probe");
        return FALSE;
    }
    probe_is_offline = reader;
    return TRUE;
}

static gboolean probe_network_monitor_can_reach(GNetworkMonitor* monitor,
                                                GSocketConnectable* connectable,
                                                GCancellable* cancellable, GError** error) {
    ProbeNetworkMonitor* self = PROBE_NETWORK_MONITOR(monitor);
    if (is_offline()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE,
                            "Network unreachable");
        return FALSE;
    }
    if (!self->base)
        return TRUE;
    return g_network_monitor_can_reach(self->base, connectable, cancellable, error);
}

static void reached(GObject* base, GAsyncResult* result, gpointer data) {
    GTask* task = data;
    GError* error = NULL;
    gboolean reach = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(base), result, &error);
    if (error)
        g_task_return_error(task, error);
    else
        g_task_return_boolean(task, reach);
    g_object_unref(task);
}

static void probe_network_monitor_can_reach_async(GNetworkMonitor* monitor,
                                                  GSocketConnectable* connectable,
                                                  GCancellable* cancellable,
                                                  GAsyncReadyCallback callback, gpointer data) {
    ProbeNetworkMonitor* self = PROBE_NETWORK_MONITOR(monitor);
    GTask* task = g_task_new(monitor, cancellable, callback, data);
    g_task_set_source_tag(task, probe_network_monitor_can_reach_async);
    if (is_offline()) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE,
                                "Network unreachable");
        g_object_unref(task);
    } else if (!self->base) {
        g_task_return_boolean(task, TRUE);
        g_object_unref(task);
    } else {
        g_network_monitor_can_reach_async(self->base, connectable, cancellable, reached, task);
    }
}

static gboolean probe_network_monitor_can_reach_finish(GNetworkMonitor* monitor,
                                                       GAsyncResult* result, GError** error) {
    g_return_val_if_fail(g_task_is_valid(result, monitor), FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void probe_network_monitor_finalize(GObject* object) {
    ProbeNetworkMonitor* self = PROBE_NETWORK_MONITOR(object);
    g_clear_object(&self->base);
    if (self->context)
        g_main_context_unref(self->context);
    G_OBJECT_CLASS(probe_network_monitor_parent_class)->finalize(object);
}

static void probe_network_monitor_init(ProbeNetworkMonitor* self) {
    (void)self;
}

static void probe_network_monitor_class_init(ProbeNetworkMonitorClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->get_property = probe_network_monitor_get_property;
    object_class->finalize = probe_network_monitor_finalize;
    g_object_class_override_property(object_class, PROP_NETWORK_AVAILABLE, "network-available");
    g_object_class_override_property(object_class, PROP_NETWORK_METERED, "network-metered");
    g_object_class_override_property(object_class, PROP_CONNECTIVITY, "connectivity");
}

static void probe_network_monitor_class_finalize(ProbeNetworkMonitorClass* klass) {
    (void)klass;
}

static void probe_network_monitor_iface_init(GNetworkMonitorInterface* iface) {
    iface->can_reach = probe_network_monitor_can_reach;
    iface->can_reach_async = probe_network_monitor_can_reach_async;
    iface->can_reach_finish = probe_network_monitor_can_reach_finish;
}

static void probe_network_monitor_initable_iface_init(GInitableIface* iface) {
    iface->init = probe_network_monitor_initable_init;
}

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
    probe_network_monitor_register_type(G_TYPE_MODULE(module));
    g_io_extension_point_implement(G_NETWORK_MONITOR_EXTENSION_POINT_NAME,
                                   probe_network_monitor_get_type(), "tardigon-probe",
                                   PROBE_MONITOR_PRIORITY);
    /* The type stays registered for the life of the process. */
    g_type_module_use(G_TYPE_MODULE(module));
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule* module) {
    (void)module;
}

G_MODULE_EXPORT char** g_io_module_query(void) {
    char* points[] = {G_NETWORK_MONITOR_EXTENSION_POINT_NAME, NULL};
    return g_strdupv(points);
}
