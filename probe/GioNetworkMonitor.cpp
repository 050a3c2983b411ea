// GIO's network monitor as the monitored app sees it: while the probe's offline switch is on,
// the network is unavailable, connectivity is local and nothing can be reached; each change of
// the switch is announced again on the monitor's own main context, and a real change that
// happens meanwhile is held back. GLib is reached only through the loader: these functions run
// only in an app that called them, so it has GLib loaded, and the probe never loads it itself.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ForkSafeMutex.h"
#include "NetworkState.h"
#include "ProbeEngine.h"
#include "ProbeReporter.h"

namespace tardigon {

namespace {

// The few GLib types the probe needs, as the C ABI has them.
using gboolean = int;
using GCallback = void (*)();
using GDestroyNotify = void (*)(void*);
using GSourceFunc = gboolean (*)(void*);
using GAsyncReadyCallback = void (*)(void* source, void* result, void* data);
using GQuark = unsigned;

constexpr int connectivityLocal = 1;   // G_NETWORK_CONNECTIVITY_LOCAL
constexpr int networkUnreachable = 38; // G_IO_ERROR_NETWORK_UNREACHABLE
constexpr int priorityDefault = 0;     // G_PRIORITY_DEFAULT
constexpr const char* unreachableText = "Network unreachable";

struct Glib {
    void* (*getDefault)() = nullptr;
    gboolean (*available)(void*) = nullptr;
    int (*connectivity)(void*) = nullptr;
    gboolean (*canReach)(void*, void*, void*, void**) = nullptr;
    void (*canReachAsync)(void*, void*, void*, GAsyncReadyCallback, void*) = nullptr;
    gboolean (*canReachFinish)(void*, void*, void**) = nullptr;

    unsigned long (*connect)(void*, const char*, GCallback, void*, void*, int) = nullptr;
    void (*emitByName)(void*, const char*, ...) = nullptr;
    void (*stopEmissionByName)(void*, const char*) = nullptr;
    void (*notify)(void*, const char*) = nullptr;
    void* (*ref)(void*) = nullptr;
    void (*unref)(void*) = nullptr;
    const char* (*paramName)(void*) = nullptr;
    void* (*contextRefThreadDefault)() = nullptr;
    void (*contextInvokeFull)(void*, int, GSourceFunc, void*, GDestroyNotify) = nullptr;
    GQuark (*ioErrorQuark)() = nullptr;
    void (*setErrorLiteral)(void**, GQuark, int, const char*) = nullptr;
    void* (*taskNew)(void*, void*, GAsyncReadyCallback, void*) = nullptr;
    void (*taskSetSourceTag)(void*, void*) = nullptr;
    void* (*taskGetSourceTag)(void*) = nullptr;
    gboolean (*taskIsValid)(void*, void*) = nullptr;
    void* (*errorNewLiteral)(GQuark, int, const char*) = nullptr;
    void (*taskReturnError)(void*, void*) = nullptr;
    gboolean (*taskPropagateBoolean)(void*, void**) = nullptr;

    bool complete() const {
        return connect && emitByName && stopEmissionByName && notify && ref && unref && paramName &&
               contextRefThreadDefault && contextInvokeFull && ioErrorQuark && setErrorLiteral &&
               taskNew && taskSetSourceTag && taskGetSourceTag && taskIsValid && errorNewLiteral &&
               taskReturnError && taskPropagateBoolean;
    }
};

// GIO's own monitor functions, looked up in libgio itself: a global lookup would find the
// preloaded library's. RTLD_NOLOAD: GLib is never loaded by the probe.
template <typename F> void resolveInGio(F& function, const char* name) {
    if (void* handle = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        function = reinterpret_cast<F>(dlsym(handle, name));
        dlclose(handle); // the app holds its own reference
    }
}

// GLib's function past the probe. GLib that came in with a plugin (Qt's, say) is not in the
// global scope; it is looked up in the loaded library itself. RTLD_NOLOAD: GLib is never loaded
// by the probe.
template <typename F> void resolve(F& function, void* scope, const char* name) {
    function = reinterpret_cast<F>(dlsym(scope, name));
    for (const char* library : {"libgio-2.0.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"}) {
        if (function)
            return;
        if (void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD))
            function = reinterpret_cast<F>(dlsym(handle, name));
    }
}

const Glib& glib() {
    static const Glib g = [] {
        Glib r;
        resolveInGio(r.getDefault, "g_network_monitor_get_default");
        resolveInGio(r.available, "g_network_monitor_get_network_available");
        resolveInGio(r.connectivity, "g_network_monitor_get_connectivity");
        resolveInGio(r.canReach, "g_network_monitor_can_reach");
        resolveInGio(r.canReachAsync, "g_network_monitor_can_reach_async");
        resolveInGio(r.canReachFinish, "g_network_monitor_can_reach_finish");
        resolve(r.connect, RTLD_DEFAULT, "g_signal_connect_data");
        resolve(r.emitByName, RTLD_DEFAULT, "g_signal_emit_by_name");
        resolve(r.stopEmissionByName, RTLD_DEFAULT, "g_signal_stop_emission_by_name");
        resolve(r.notify, RTLD_DEFAULT, "g_object_notify");
        resolve(r.ref, RTLD_DEFAULT, "g_object_ref");
        resolve(r.unref, RTLD_DEFAULT, "g_object_unref");
        resolve(r.paramName, RTLD_DEFAULT, "g_param_spec_get_name");
        resolve(r.contextRefThreadDefault, RTLD_DEFAULT, "g_main_context_ref_thread_default");
        resolve(r.contextInvokeFull, RTLD_DEFAULT, "g_main_context_invoke_full");
        resolve(r.ioErrorQuark, RTLD_DEFAULT, "g_io_error_quark");
        resolve(r.setErrorLiteral, RTLD_DEFAULT, "g_set_error_literal");
        resolve(r.taskNew, RTLD_DEFAULT, "g_task_new");
        resolve(r.taskSetSourceTag, RTLD_DEFAULT, "g_task_set_source_tag");
        resolve(r.taskGetSourceTag, RTLD_DEFAULT, "g_task_get_source_tag");
        resolve(r.taskIsValid, RTLD_DEFAULT, "g_task_is_valid");
        resolve(r.errorNewLiteral, RTLD_DEFAULT, "g_error_new_literal");
        resolve(r.taskReturnError, RTLD_DEFAULT, "g_task_return_error");
        resolve(r.taskPropagateBoolean, RTLD_DEFAULT, "g_task_propagate_boolean");
        return r;
    }();
    return g;
}

// Marks the probe's own failed reachability tasks.
char sourceTag;

// A monitor the app got, with the main context its signals belong to.
struct Watched {
    void* monitor;
    void* context;
};

ForkSafeMutex watchedMutex;
std::vector<Watched>* watched = nullptr;
std::atomic<bool> observing{false};

// Set while the probe itself announces a change, which the filters below let through.
thread_local bool announcing = false;

bool offline() {
    ProbeReporter* reporter = ProbeReporter::existing();
    return reporter && reporter->isOffline();
}

// Connected before the app's handlers: stops the real monitor's news while faked offline.
void holdBackChange(void* monitor, gboolean, void*) {
    if (offline() && !announcing)
        glib().stopEmissionByName(monitor, "network-changed");
}

void holdBackNotify(void* monitor, void* pspec, void*) {
    if (!offline() || announcing)
        return;
    std::string name = std::string("notify::") + glib().paramName(pspec);
    if (name == "notify::network-available" || name == "notify::connectivity" ||
        name == "notify::network-metered")
        glib().stopEmissionByName(monitor, name.c_str());
}

// Runs on the monitor's main context: the app hears the new state as from GIO itself.
gboolean announce(void* monitor) {
    const Glib& g = glib();
    announcing = true;
    gboolean available = offline() ? 0 : g.available(monitor);
    g.emitByName(monitor, "network-changed", available);
    g.notify(monitor, "network-available");
    g.notify(monitor, "connectivity");
    announcing = false;
    return 0; // the source is done
}

void watch(void* monitor) {
    const Glib& g = glib();
    if (!monitor || !g.complete())
        return;
    {
        std::lock_guard lock(watchedMutex);
        if (!watched)
            watched = new std::vector<Watched>();
        for (const auto& w : *watched)
            if (w.monitor == monitor)
                return;
        // The default monitor lives as long as the process; the probe keeps a reference anyway.
        watched->push_back({g.ref(monitor), g.contextRefThreadDefault()});
    }
    g.connect(monitor, "network-changed", reinterpret_cast<GCallback>(holdBackChange), nullptr,
              nullptr, 0);
    g.connect(monitor, "notify", reinterpret_cast<GCallback>(holdBackNotify), nullptr, nullptr, 0);
}

} // namespace

void networkStateChanged(bool isOffline) {
    std::vector<Watched> snapshot;
    {
        std::lock_guard lock(watchedMutex);
        if (watched)
            snapshot = *watched;
    }
    const Glib& g = glib();
    for (const auto& w : snapshot)
        g.contextInvokeFull(w.context, priorityDefault, announce, g.ref(w.monitor), g.unref);
    // The app's own hook, when it exports one.
    using Hook = void (*)(int);
    if (auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "TardigonNetworkDidChange")))
        hook(isOffline ? 1 : 0);
}

void forgetMonitorsAfterFork() {
    watchedMutex.reinitialiseAfterFork();
}

} // namespace tardigon

namespace tardigon {

void* monitorGetDefault() {
    const Glib& g = glib();
    if (!g.getDefault)
        return nullptr;
    void* monitor = g.getDefault();
    try {
        watch(monitor);
    } catch (...) {
    }
    return monitor;
}

gboolean monitorAvailable(void* monitor) {
    if (offline())
        return 0;
    const Glib& g = glib();
    return g.available ? g.available(monitor) : 0;
}

int monitorConnectivity(void* monitor) {
    if (offline())
        return connectivityLocal;
    const Glib& g = glib();
    return g.connectivity ? g.connectivity(monitor) : connectivityLocal;
}

gboolean monitorCanReach(void* monitor, void* connectable, void* cancellable, void** error) {
    const Glib& g = glib();
    if (offline() && g.complete()) {
        g.setErrorLiteral(error, g.ioErrorQuark(), networkUnreachable, unreachableText);
        return 0;
    }
    return g.canReach ? g.canReach(monitor, connectable, cancellable, error) : 0;
}

void monitorCanReachAsync(void* monitor, void* connectable, void* cancellable,
                          GAsyncReadyCallback callback, void* data) {
    const Glib& g = glib();
    if (offline() && g.complete()) {
        // Answered like GIO answers: through a task whose callback runs from the main context.
        void* task = g.taskNew(monitor, cancellable, callback, data);
        g.taskSetSourceTag(task, &sourceTag);
        g.taskReturnError(task,
                          g.errorNewLiteral(g.ioErrorQuark(), networkUnreachable, unreachableText));
        g.unref(task);
        return;
    }
    if (g.canReachAsync)
        g.canReachAsync(monitor, connectable, cancellable, callback, data);
}

gboolean monitorCanReachFinish(void* monitor, void* result, void** error) {
    const Glib& g = glib();
    if (g.complete() && g.taskIsValid(result, monitor) && g.taskGetSourceTag(result) == &sourceTag)
        return g.taskPropagateBoolean(result, error);
    return g.canReachFinish ? g.canReachFinish(monitor, result, error) : 0;
}

} // namespace tardigon
