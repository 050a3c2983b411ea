#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "CurlApi.h"
#include "ProbeEvent.h"
#include "RealCurl.h"

namespace tardigon {

using DataFunction = size_t (*)(char*, size_t, size_t, void*);
using XferInfoFunction = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
using ProgressFunction = int (*)(void*, double, double, double, double);

using DebugFunction = int (*)(CURL*, curl_infotype, char*, size_t, void*);

// libcurl's own request setting; NOBODY and UPLOAD are kept apart from it because they win over
// it on the wire, whatever order the app set them in.
enum class RequestKind { get, post };

// What the app set on one easy handle, as far as the probe needs it. Between transfers libcurl
// holds exactly the app's values; the probe swaps in its tees only while a transfer runs, so a
// duplicated or reset handle needs nothing undone.
struct HandleOptions {
    DataFunction write = nullptr;
    void* writeData = stdout;
    DataFunction header = nullptr;
    void* headerData = nullptr;
    DataFunction read = nullptr;
    void* readData = stdin;
    XferInfoFunction xferinfo = nullptr;
    ProgressFunction progress = nullptr;
    void* progressData = nullptr;
    bool noProgress = true;
    char* errorBuffer = nullptr;
    long verbose = 0;
    DebugFunction debug = nullptr;
    void* debugData = nullptr;
    FILE* stderrFile = nullptr;
    std::string url;
    std::optional<std::string> customRequest;
    RequestKind request = RequestKind::get;
    bool noBody = false; // HEAD
    bool upload = false; // PUT with a body libcurl reads
    curl_off_t inFileSize = -1;
    const char* postFields = nullptr;
    bool postFieldsCopied = false;               // COPYPOSTFIELDS: libcurl holds its own copy
    std::int64_t copiedSize = 0;                 // ... of this many bytes
    std::optional<std::string> copiedPostFields; // kept only when an event can carry it
    curl_off_t postFieldSize = -1;
    bool mimePost = false;
    const curl_slist* headers = nullptr;
    std::optional<std::string> userAgent;
    long timeoutMs = 0;
    // What the probe changes while a made-up transfer talks to the stand-in responder.
    const curl_slist* connectTo = nullptr;
    std::optional<std::string> proxy;
    long httpVersion = 0;
    long followLocation = 0;
    long freshConnect = 0;
    long forbidReuse = 0;
    // The URL the app asked for, while libcurl's effective URL is the stand-in's.
    std::optional<std::string> madeUpURL;
};

using OptionValue = ZROptionValue;

// The options the app set on each easy handle, kept beside libcurl's own copy.
class HandleTable {
public:
    // The options of `curl`, made on first use; the reference stays valid until `forget`.
    static HandleOptions& optionsFor(CURL* curl);
    // Notes an option that libcurl accepted.
    static void remember(CURL* curl, CURLoption option, OptionValue value) noexcept;
    // A duplicated handle starts with the options of its original.
    static void copy(CURL* from, CURL* to) noexcept;
    // The URL the app asked for when its last transfer was answered by the stand-in, else null.
    static const char* madeUpURL(CURL* curl) noexcept;
    // After a reset or a clean-up.
    static void forget(CURL* curl) noexcept;
    // In a forked child: a thread of the parent may have held the table's lock.
    static void reinitialiseAfterFork();
};

// The request method that libcurl will use for these options.
std::string methodOf(const HandleOptions& o);
// The header fields the app set: its header list and its user agent.
HeaderFields requestHeadersOf(const HandleOptions& o);

// The parts of a URL as libcurl reads it: a URL without a scheme counts as libcurl's guess.
struct URLParts {
    std::string url, scheme, host;
    long port = 0; // 0 when the URL names none
    long effectivePort = 0;
};

std::optional<URLParts> partsOf(const RealCurl& real, const std::string& text);

} // namespace tardigon
