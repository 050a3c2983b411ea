/* What the preloaded library and the probe's engine hand each other. The preloaded part stays
 * small (the C library only), so a process that never uses the network pays almost nothing;
 * the engine, with everything the probe does, is loaded on the first call that needs it. */
#ifndef TARDIGON_PROBE_ABI_H
#define TARDIGON_PROBE_ABI_H

#include "CurlApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The libcurl builds an app can have loaded, told apart by the version of their symbols. */
enum { ZR_FLAVOUR_OPENSSL = 0, ZR_FLAVOUR_GNUTLS = 1, ZR_FLAVOUR_COUNT = 2 };

typedef union ZROptionValue {
    long number;
    curl_off_t offset;
    void* pointer;
    void (*function)(void);
} ZROptionValue;

/* One libcurl's own functions: the one the app loaded and that made its handles. Members stay
 * null when that libcurl is not loaded. */
typedef struct ZRRealCurl {
    int flavour;
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURL* (*duphandle)(CURL*);
    void (*reset)(CURL*);
    void (*cleanup)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    CURLMcode (*multiAdd)(CURLM*, CURL*);
    CURLMcode (*multiRemove)(CURLM*, CURL*);
    CURLMsg* (*multiInfoRead)(CURLM*, int*);
    CURLMcode (*multiPerform)(CURLM*, int*);
    CURLMcode (*multiPoll)(CURLM*, struct curl_waitfd*, unsigned, int, int*);
    CURLMcode (*multiWait)(CURLM*, struct curl_waitfd*, unsigned, int, int*);
    CURLMcode (*multiSocketAction)(CURLM*, curl_socket_t, int, int*);
    CURLMcode (*multiCleanup)(CURLM*);
    CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
    CURLU* (*urlNew)(void);
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*urlCleanup)(CURLU*);
    void (*free)(void*);
    struct curl_slist* (*slistAppend)(struct curl_slist*, const char*);
    void (*slistFreeAll)(struct curl_slist*);
    const char* (*strerror)(CURLcode);
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)(void);
} ZRRealCurl;

/* Told of each change of the offline switch, on the probe's thread. */
typedef void (*ZRNetworkObserver)(int offline, void* data);
/* The offline switch now, from any thread. */
typedef int (*ZRIsOffline)(void);

/* The engine's side of every interposed call. */
typedef struct ZRProbeEngine {
    CURLcode (*easySetopt)(const ZRRealCurl*, CURL*, CURLoption, ZROptionValue);
    CURLcode (*easyPerform)(const ZRRealCurl*, CURL*);
    CURL* (*easyDuphandle)(const ZRRealCurl*, CURL*);
    void (*easyReset)(const ZRRealCurl*, CURL*);
    void (*easyCleanup)(const ZRRealCurl*, CURL*);
    CURLcode (*easyGetinfo)(const ZRRealCurl*, CURL*, CURLINFO, void*);
    CURLMcode (*multiAdd)(const ZRRealCurl*, CURLM*, CURL*);
    CURLMcode (*multiRemove)(const ZRRealCurl*, CURLM*, CURL*);
    CURLMsg* (*multiInfoRead)(const ZRRealCurl*, CURLM*, int*);
    CURLMcode (*multiPerform)(const ZRRealCurl*, CURLM*, int*);
    CURLMcode (*multiPoll)(const ZRRealCurl*, CURLM*, struct curl_waitfd*, unsigned, int, int*);
    CURLMcode (*multiWait)(const ZRRealCurl*, CURLM*, struct curl_waitfd*, unsigned, int, int*);
    CURLMcode (*multiSocketAction)(const ZRRealCurl*, CURLM*, curl_socket_t, int, int*);
    CURLMcode (*multiCleanup)(const ZRRealCurl*, CURLM*);
    CURLMcode (*multiSetopt)(const ZRRealCurl*, CURLM*, CURLMoption, ZROptionValue);

    /* For the probe's GIO network monitor: 0 once `observer` hears every change, else -1. */
    int (*watchNetwork)(ZRNetworkObserver observer, void* data, ZRIsOffline* isOffline);
} ZRProbeEngine;

/* The engine's one export, "zr_probe_engine": its table, or null when it cannot work. */
typedef const ZRProbeEngine* (*ZRProbeEngineEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
