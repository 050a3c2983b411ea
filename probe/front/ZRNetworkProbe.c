/* The library that LD_PRELOAD brings into every process: libcurl's easy and multi calls and
 * GIO's network monitor calls, each defined for every libcurl build an app can link (their
 * symbol versions tell them apart), so each call goes on to the libcurl that the app loaded and
 * that made its handles. It needs nothing but the C library and starts nothing at load: the
 * probe's engine is loaded on the first interposed call, so a process that never uses the
 * network, changes user or execs behaves as without the probe. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "../ProbeABI.h"

#define EXPORT __attribute__((visibility("default")))

/* ---- the app's libcurl ------------------------------------------------------------------ */

static const char* const sonames[ZR_FLAVOUR_COUNT] = {"libcurl.so.4", "libcurl-gnutls.so.4"};
static const char* const versions[ZR_FLAVOUR_COUNT] = {"CURL_OPENSSL_4", "CURL_GNUTLS_3"};

/* The file names of the loaded objects, gathered first: the loader's lock is held while it
 * lists them, so nothing is looked up from inside the listing. */
struct LoadedNames {
    char* names[256];
    size_t count;
};

static int gatherName(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct LoadedNames* loaded = data;
    if (info->dlpi_name && info->dlpi_name[0] && loaded->count < 256) {
        char* copy = strdup(info->dlpi_name);
        if (copy)
            loaded->names[loaded->count++] = copy;
    }
    return 0;
}

/* Another loaded object that defines the versioned function: a libcurl under another file name. */
static void* findVersioned(const char* name, const char* version) {
    Dl_info self;
    void* selfBase = dladdr((void*)findVersioned, &self) ? self.dli_fbase : NULL;
    struct LoadedNames loaded = {{NULL}, 0};
    dl_iterate_phdr(gatherName, &loaded);
    void* found = NULL;
    for (size_t i = 0; i < loaded.count; ++i) {
        if (!found) {
            void* handle = dlopen(loaded.names[i], RTLD_LAZY | RTLD_NOLOAD);
            if (handle) {
                void* function = dlvsym(handle, name, version);
                Dl_info where;
                if (function && dladdr(function, &where) && where.dli_fbase != selfBase)
                    found = function;
                dlclose(handle);
            }
        }
        free(loaded.names[i]);
    }
    return found;
}

static void* realFunction(int flavour, void* library, const char* name) {
    void* function = NULL;
    if (library) {
        function = dlvsym(library, name, versions[flavour]);
        if (!function && flavour == ZR_FLAVOUR_OPENSSL)
            function = dlsym(library, name); /* a build without symbol versions */
    }
    if (!function)
        function = findVersioned(name, versions[flavour]);
    if (!function && flavour == ZR_FLAVOUR_OPENSSL)
        function = dlsym(RTLD_NEXT, name);
    return function;
}

static ZRRealCurl reals[ZR_FLAVOUR_COUNT];
static pthread_once_t realsOnce[ZR_FLAVOUR_COUNT] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};

#define RESOLVE(flavour, member, name)                                                             \
    *(void**)&reals[flavour].member = realFunction(flavour, library, name)

static void resolveFlavour(int f) {
    /* One look-up of the library for all its functions (each costs a walk of the loaded
     * objects); the app holds its own reference, so ours is dropped at once. */
    void* library = dlopen(sonames[f], RTLD_LAZY | RTLD_NOLOAD);
    reals[f].flavour = f;
    RESOLVE(f, setopt, "curl_easy_setopt");
    RESOLVE(f, perform, "curl_easy_perform");
    RESOLVE(f, duphandle, "curl_easy_duphandle");
    RESOLVE(f, reset, "curl_easy_reset");
    RESOLVE(f, cleanup, "curl_easy_cleanup");
    RESOLVE(f, getinfo, "curl_easy_getinfo");
    RESOLVE(f, multiAdd, "curl_multi_add_handle");
    RESOLVE(f, multiRemove, "curl_multi_remove_handle");
    RESOLVE(f, multiInfoRead, "curl_multi_info_read");
    RESOLVE(f, multiPerform, "curl_multi_perform");
    RESOLVE(f, multiPoll, "curl_multi_poll");
    RESOLVE(f, multiWait, "curl_multi_wait");
    RESOLVE(f, multiSocketAction, "curl_multi_socket_action");
    RESOLVE(f, multiCleanup, "curl_multi_cleanup");
    RESOLVE(f, multiSetopt, "curl_multi_setopt");
    RESOLVE(f, urlNew, "curl_url");
    RESOLVE(f, urlSet, "curl_url_set");
    RESOLVE(f, urlGet, "curl_url_get");
    RESOLVE(f, urlCleanup, "curl_url_cleanup");
    RESOLVE(f, free, "curl_free");
    RESOLVE(f, slistAppend, "curl_slist_append");
    RESOLVE(f, slistFreeAll, "curl_slist_free_all");
    RESOLVE(f, strerror, "curl_easy_strerror");
    RESOLVE(f, globalInit, "curl_global_init");
    RESOLVE(f, easyInit, "curl_easy_init");
    if (library)
        dlclose(library);
}

static void resolveOpenSSL(void) {
    resolveFlavour(ZR_FLAVOUR_OPENSSL);
}
static void resolveGnuTLS(void) {
    resolveFlavour(ZR_FLAVOUR_GNUTLS);
}

static const ZRRealCurl* real(int flavour) {
    pthread_once(&realsOnce[flavour],
                 flavour == ZR_FLAVOUR_OPENSSL ? resolveOpenSSL : resolveGnuTLS);
    return &reals[flavour];
}

/* ---- the engine ------------------------------------------------------------------------- */

static const ZRProbeEngine* engineTable;
static pthread_once_t engineOnce = PTHREAD_ONCE_INIT;

static void loadEngine(void) {
    Dl_info self;
    if (!dladdr((void*)loadEngine, &self) || !self.dli_fname)
        return;
    static const char engineName[] = "ZRNetworkProbeEngine.so";
    const char* slash = strrchr(self.dli_fname, '/');
    size_t folder = slash ? (size_t)(slash - self.dli_fname) + 1 : 0;
    char* path = malloc(folder + sizeof engineName);
    if (!path)
        return;
    memcpy(path, self.dli_fname, folder);
    memcpy(path + folder, engineName, sizeof engineName);
    /* Local: the engine's own libraries never take part in the app's symbol lookups. */
    void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    free(path);
    if (!handle)
        return;
    ZRProbeEngineEntry entry = (ZRProbeEngineEntry)dlsym(handle, "zr_probe_engine");
    engineTable = entry ? entry() : NULL;
}

/* The engine, or null when it cannot be had: then every call goes straight to libcurl. */
static const ZRProbeEngine* engine(void) {
    pthread_once(&engineOnce, loadEngine);
    return engineTable;
}

/* ---- libcurl's calls, once per flavour --------------------------------------------------- */

static ZROptionValue optionValue(int option, va_list args) {
    ZROptionValue value;
    int type = option / 10000 * 10000;
    if (type == CURLOPTTYPE_LONG)
        value.number = va_arg(args, long);
    else if (type == CURLOPTTYPE_OFF_T)
        value.offset = va_arg(args, curl_off_t);
    else if (type == CURLOPTTYPE_FUNCTIONPOINT)
        value.function = va_arg(args, void (*)(void));
    else
        value.pointer = va_arg(args, void*);
    return value;
}

static CURLcode passSetopt(const ZRRealCurl* r, CURL* curl, CURLoption option, ZROptionValue v) {
    int type = (int)option / 10000 * 10000;
    if (type == CURLOPTTYPE_LONG)
        return r->setopt(curl, option, v.number);
    if (type == CURLOPTTYPE_OFF_T)
        return r->setopt(curl, option, v.offset);
    if (type == CURLOPTTYPE_FUNCTIONPOINT)
        return r->setopt(curl, option, v.function);
    return r->setopt(curl, option, v.pointer);
}

static CURLMcode passMultiSetopt(const ZRRealCurl* r, CURLM* multi, CURLMoption option,
                                 ZROptionValue v) {
    int type = (int)option / 10000 * 10000;
    if (type == CURLOPTTYPE_LONG)
        return r->multiSetopt(multi, option, v.number);
    if (type == CURLOPTTYPE_OFF_T)
        return r->multiSetopt(multi, option, v.offset);
    if (type == CURLOPTTYPE_FUNCTIONPOINT)
        return r->multiSetopt(multi, option, v.function);
    return r->multiSetopt(multi, option, v.pointer);
}

/* Each call: the engine when it is there, else the app's libcurl itself. */
#define FORWARD(r, member, fallback, ...)                                                          \
    const ZRProbeEngine* e = engine();                                                             \
    if (e)                                                                                         \
        return e->member(r, __VA_ARGS__);                                                          \
    if (!r->fallback)                                                                              \
    return

#define DEFINE_FLAVOUR(F, P)                                                                       \
    /* The probe starts at the process's first use of libcurl: the earlier, the more of its first  \
     * exchange with the probe server overlaps the app's own set-up. */                            \
    EXPORT CURLcode P##_curl_global_init(long flags) {                                             \
        const ZRRealCurl* r = real(F);                                                             \
        CURLcode result = r->globalInit ? r->globalInit(flags) : CURLE_FAILED_INIT;                \
        engine();                                                                                  \
        return result;                                                                             \
    }                                                                                              \
    EXPORT CURL* P##_curl_easy_init(void) {                                                        \
        const ZRRealCurl* r = real(F);                                                             \
        CURL* curl = r->easyInit ? r->easyInit() : NULL;                                           \
        engine();                                                                                  \
        return curl;                                                                               \
    }                                                                                              \
    EXPORT CURLcode P##_curl_easy_setopt(CURL* curl, CURLoption option, ...) {                     \
        va_list args;                                                                              \
        va_start(args, option);                                                                    \
        ZROptionValue value = optionValue((int)option, args);                                      \
        va_end(args);                                                                              \
        const ZRRealCurl* r = real(F);                                                             \
        if (!r->setopt)                                                                            \
            return CURLE_FAILED_INIT;                                                              \
        const ZRProbeEngine* e = engine();                                                         \
        return e ? e->easySetopt(r, curl, option, value) : passSetopt(r, curl, option, value);     \
    }                                                                                              \
    EXPORT CURLcode P##_curl_easy_perform(CURL* curl) {                                            \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, easyPerform, perform, curl) CURLE_FAILED_INIT;                                  \
        return r->perform(curl);                                                                   \
    }                                                                                              \
    EXPORT CURL* P##_curl_easy_duphandle(CURL* curl) {                                             \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, easyDuphandle, duphandle, curl) NULL;                                           \
        return r->duphandle(curl);                                                                 \
    }                                                                                              \
    EXPORT void P##_curl_easy_reset(CURL* curl) {                                                  \
        const ZRRealCurl* r = real(F);                                                             \
        const ZRProbeEngine* e = engine();                                                         \
        if (e)                                                                                     \
            e->easyReset(r, curl);                                                                 \
        else if (r->reset)                                                                         \
            r->reset(curl);                                                                        \
    }                                                                                              \
    EXPORT void P##_curl_easy_cleanup(CURL* curl) {                                                \
        const ZRRealCurl* r = real(F);                                                             \
        const ZRProbeEngine* e = engine();                                                         \
        if (e)                                                                                     \
            e->easyCleanup(r, curl);                                                               \
        else if (r->cleanup)                                                                       \
            r->cleanup(curl);                                                                      \
    }                                                                                              \
    EXPORT CURLcode P##_curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {                        \
        va_list args;                                                                              \
        va_start(args, info);                                                                      \
        void* out = va_arg(args, void*);                                                           \
        va_end(args);                                                                              \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, easyGetinfo, getinfo, curl, info, out) CURLE_FAILED_INIT;                       \
        return r->getinfo(curl, info, out);                                                        \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_add_handle(CURLM* multi, CURL* easy) {                         \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiAdd, multiAdd, multi, easy) CURLM_INTERNAL_ERROR;                          \
        return r->multiAdd(multi, easy);                                                           \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_remove_handle(CURLM* multi, CURL* easy) {                      \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiRemove, multiRemove, multi, easy) CURLM_INTERNAL_ERROR;                    \
        return r->multiRemove(multi, easy);                                                        \
    }                                                                                              \
    EXPORT CURLMsg* P##_curl_multi_info_read(CURLM* multi, int* queued) {                          \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiInfoRead, multiInfoRead, multi, queued) NULL;                              \
        return r->multiInfoRead(multi, queued);                                                    \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_perform(CURLM* multi, int* running) {                          \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiPerform, multiPerform, multi, running) CURLM_INTERNAL_ERROR;               \
        return r->multiPerform(multi, running);                                                    \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned count,  \
                                         int timeoutMs, int* ready) {                              \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiPoll, multiPoll, multi, extra, count, timeoutMs, ready)                    \
        CURLM_INTERNAL_ERROR;                                                                      \
        return r->multiPoll(multi, extra, count, timeoutMs, ready);                                \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_wait(CURLM* multi, struct curl_waitfd* extra, unsigned count,  \
                                         int timeoutMs, int* ready) {                              \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiWait, multiWait, multi, extra, count, timeoutMs, ready)                    \
        CURLM_INTERNAL_ERROR;                                                                      \
        return r->multiWait(multi, extra, count, timeoutMs, ready);                                \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask,    \
                                                  int* running) {                                  \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiSocketAction, multiSocketAction, multi, socket, mask, running)             \
        CURLM_INTERNAL_ERROR;                                                                      \
        return r->multiSocketAction(multi, socket, mask, running);                                 \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_cleanup(CURLM* multi) {                                        \
        const ZRRealCurl* r = real(F);                                                             \
        FORWARD(r, multiCleanup, multiCleanup, multi) CURLM_INTERNAL_ERROR;                        \
        return r->multiCleanup(multi);                                                             \
    }                                                                                              \
    EXPORT CURLMcode P##_curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {                \
        va_list args;                                                                              \
        va_start(args, option);                                                                    \
        ZROptionValue value = optionValue((int)option, args);                                      \
        va_end(args);                                                                              \
        const ZRRealCurl* r = real(F);                                                             \
        if (!r->multiSetopt)                                                                       \
            return CURLM_INTERNAL_ERROR;                                                           \
        const ZRProbeEngine* e = engine();                                                         \
        return e ? e->multiSetopt(r, multi, option, value)                                         \
                 : passMultiSetopt(r, multi, option, value);                                       \
    }

DEFINE_FLAVOUR(ZR_FLAVOUR_OPENSSL, zr_openssl)
DEFINE_FLAVOUR(ZR_FLAVOUR_GNUTLS, zr_gnutls)

/* The OpenSSL build's names are the default: they also take references without a version. */
#define VERSIONED(name)                                                                            \
    __asm__(".symver zr_openssl_" #name ", " #name "@@CURL_OPENSSL_4");                            \
    __asm__(".symver zr_gnutls_" #name ", " #name "@CURL_GNUTLS_3");
VERSIONED(curl_global_init)
VERSIONED(curl_easy_init)
VERSIONED(curl_easy_setopt)
VERSIONED(curl_easy_perform)
VERSIONED(curl_easy_duphandle)
VERSIONED(curl_easy_reset)
VERSIONED(curl_easy_cleanup)
VERSIONED(curl_easy_getinfo)
VERSIONED(curl_multi_add_handle)
VERSIONED(curl_multi_remove_handle)
VERSIONED(curl_multi_info_read)
VERSIONED(curl_multi_perform)
VERSIONED(curl_multi_poll)
VERSIONED(curl_multi_wait)
VERSIONED(curl_multi_socket_action)
VERSIONED(curl_multi_cleanup)
VERSIONED(curl_multi_setopt)

/* ---- GIO's network monitor --------------------------------------------------------------- */

/* GIO loads the probe's network monitor from the folder beside this library; set before GIO
 * first looks for its modules, that is before the app's own code runs. */
__attribute__((constructor)) static void pointGioAtTheProbesMonitor(void) {
    static const char folderName[] = "gio-modules";
    Dl_info self;
    if (!dladdr((void*)pointGioAtTheProbesMonitor, &self) || !self.dli_fname)
        return;
    const char* slash = strrchr(self.dli_fname, '/');
    size_t folder = slash ? (size_t)(slash - self.dli_fname) + 1 : 0;
    const char* existing = getenv("GIO_EXTRA_MODULES");
    size_t existingLength = existing && existing[0] ? strlen(existing) + 1 : 0;
    char* value = malloc(folder + sizeof folderName + existingLength);
    if (!value)
        return;
    memcpy(value, self.dli_fname, folder);
    memcpy(value + folder, folderName, sizeof folderName);
    /* A child that inherited the setting keeps it as it is. */
    if (existing && strstr(existing, value)) {
        free(value);
        return;
    }
    if (existingLength) {
        size_t length = strlen(value);
        value[length] = ':';
        memcpy(value + length + 1, existing, existingLength); /* with its terminator */
    }
    setenv("GIO_EXTRA_MODULES", value, 1);
    free(value);
}

/* The monitor's way in: it starts the probe, this being the app's first use of the network
 * monitor, and hears every change of the offline switch. */
EXPORT int zr_probe_watch_network(ZRNetworkObserver observer, void* data, ZRIsOffline* isOffline) {
    const ZRProbeEngine* e = engine();
    return e && observer ? e->watchNetwork(observer, data, isOffline) : -1;
}
