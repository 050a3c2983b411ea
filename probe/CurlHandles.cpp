#include "CurlHandles.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ForkSafeMutex.h"

namespace tardigon {

namespace {

ForkSafeMutex registryMutex; // guards the table, not the options of a running transfer
std::unordered_map<CURL*, std::unique_ptr<HandleOptions>>* registry = nullptr;

HandleOptions& optionsLocked(CURL* curl) {
    if (!registry)
        registry = new std::unordered_map<CURL*, std::unique_ptr<HandleOptions>>();
    auto& slot = (*registry)[curl];
    if (!slot)
        slot = std::make_unique<HandleOptions>();
    return *slot;
}

void record(HandleOptions& o, CURLoption option, OptionValue v) {
    auto text = [&] {
        return v.pointer ? std::optional<std::string>(static_cast<const char*>(v.pointer))
                         : std::nullopt;
    };
    switch (option) {
    case CURLOPT_WRITEFUNCTION:
        o.write = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_WRITEDATA:
        o.writeData = v.pointer;
        break;
    case CURLOPT_HEADERFUNCTION:
        o.header = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_HEADERDATA:
        o.headerData = v.pointer;
        break;
    case CURLOPT_READFUNCTION:
        o.read = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_READDATA:
        o.readData = v.pointer;
        break;
    case CURLOPT_XFERINFOFUNCTION:
        o.xferinfo = reinterpret_cast<XferInfoFunction>(v.function);
        break;
    case CURLOPT_PROGRESSFUNCTION:
        o.progress = reinterpret_cast<ProgressFunction>(v.function);
        break;
    case CURLOPT_XFERINFODATA: // also CURLOPT_PROGRESSDATA
        o.progressData = v.pointer;
        break;
    case CURLOPT_NOPROGRESS:
        o.noProgress = v.number != 0;
        break;
    case CURLOPT_ERRORBUFFER:
        o.errorBuffer = static_cast<char*>(v.pointer);
        break;
    case CURLOPT_URL:
        o.url = text().value_or("");
        break;
    case CURLOPT_CUSTOMREQUEST:
        o.customRequest = text();
        break;
    // As libcurl's own setopt changes its request setting.
    case CURLOPT_POST:
        o.request = v.number ? RequestKind::post : RequestKind::get;
        if (v.number)
            o.noBody = false;
        break;
    case CURLOPT_POSTFIELDS:
        o.postFields = static_cast<const char*>(v.pointer);
        o.postFieldsCopied = false;
        o.copiedPostFields.reset();
        o.request = RequestKind::post;
        break;
    case CURLOPT_COPYPOSTFIELDS: {
        const char* fields = static_cast<const char*>(v.pointer);
        o.postFields = nullptr;
        o.postFieldsCopied = fields != nullptr;
        o.copiedSize = 0;
        o.copiedPostFields.reset();
        if (fields) {
            std::size_t size = o.postFieldSize >= 0 ? static_cast<std::size_t>(o.postFieldSize)
                                                    : std::strlen(fields);
            o.copiedSize = static_cast<std::int64_t>(size);
            if (size <= requestBodyLimit)
                o.copiedPostFields = std::string(fields, size);
        }
        o.request = RequestKind::post;
        break;
    }
    case CURLOPT_POSTFIELDSIZE:
        o.postFieldSize = v.number;
        break;
    case CURLOPT_POSTFIELDSIZE_LARGE:
        o.postFieldSize = v.offset;
        break;
    case CURLOPT_MIMEPOST:
    case CURLOPT_HTTPPOST:
        o.mimePost = v.pointer != nullptr;
        o.request = RequestKind::post;
        o.noBody = false;
        break;
    case CURLOPT_UPLOAD:
    case CURLOPT_PUT:
        o.upload = v.number != 0;
        if (v.number)
            o.noBody = false;
        else
            o.request = RequestKind::get;
        break;
    case CURLOPT_INFILESIZE:
        o.inFileSize = v.number;
        break;
    case CURLOPT_INFILESIZE_LARGE:
        o.inFileSize = v.offset;
        break;
    case CURLOPT_NOBODY:
        o.noBody = v.number != 0;
        break;
    case CURLOPT_HTTPGET:
        if (v.number) {
            o.request = RequestKind::get;
            o.upload = false;
            o.noBody = false;
        }
        break;
    case CURLOPT_VERBOSE:
        o.verbose = v.number;
        break;
    case CURLOPT_DEBUGFUNCTION:
        o.debug = reinterpret_cast<DebugFunction>(v.function);
        break;
    case CURLOPT_DEBUGDATA:
        o.debugData = v.pointer;
        break;
    case CURLOPT_STDERR:
        o.stderrFile = static_cast<FILE*>(v.pointer);
        break;
    case CURLOPT_HTTPHEADER:
        o.headers = static_cast<const curl_slist*>(v.pointer);
        break;
    case CURLOPT_USERAGENT:
        o.userAgent = text();
        break;
    case CURLOPT_TIMEOUT:
        o.timeoutMs = v.number > 0 && v.number < LONG_MAX / 1000 ? v.number * 1000 : 0;
        break;
    case CURLOPT_TIMEOUT_MS:
        o.timeoutMs = v.number > 0 ? v.number : 0;
        break;
    case CURLOPT_CONNECT_TO:
        o.connectTo = static_cast<const curl_slist*>(v.pointer);
        break;
    case CURLOPT_PROXY:
        o.proxy = text();
        break;
    case CURLOPT_HTTP_VERSION:
        o.httpVersion = v.number;
        break;
    case CURLOPT_FOLLOWLOCATION:
        o.followLocation = v.number;
        break;
    case CURLOPT_FRESH_CONNECT:
        o.freshConnect = v.number;
        break;
    case CURLOPT_FORBID_REUSE:
        o.forbidReuse = v.number;
        break;
    default:
        break;
    }
}

} // namespace

HandleOptions& HandleTable::optionsFor(CURL* curl) {
    std::lock_guard lock(registryMutex);
    return optionsLocked(curl);
}

void HandleTable::remember(CURL* curl, CURLoption option, OptionValue value) noexcept {
    try {
        std::lock_guard lock(registryMutex);
        record(optionsLocked(curl), option, value);
    } catch (...) {
    }
}

void HandleTable::copy(CURL* from, CURL* to) noexcept {
    try {
        std::lock_guard lock(registryMutex);
        if (!registry)
            return;
        if (auto found = registry->find(from); found != registry->end()) {
            auto options = std::make_unique<HandleOptions>(*found->second);
            options->madeUpURL.reset();
            (*registry)[to] = std::move(options);
        }
    } catch (...) {
    }
}

const char* HandleTable::madeUpURL(CURL* curl) noexcept {
    std::lock_guard lock(registryMutex);
    if (!registry)
        return nullptr;
    auto found = registry->find(curl);
    if (found == registry->end() || !found->second->madeUpURL)
        return nullptr;
    return found->second->madeUpURL->c_str();
}

void HandleTable::forget(CURL* curl) noexcept {
    std::lock_guard lock(registryMutex);
    if (registry)
        registry->erase(curl);
}

void HandleTable::reinitialiseAfterFork() {
    registryMutex.reinitialiseAfterFork();
}

std::string methodOf(const HandleOptions& o) {
    // The order libcurl itself decides in: a custom method, then no body, then an upload.
    if (o.customRequest && !o.customRequest->empty())
        return *o.customRequest;
    if (o.noBody)
        return "HEAD";
    if (o.upload)
        return "PUT";
    return o.request == RequestKind::post ? "POST" : "GET";
}

HeaderFields requestHeadersOf(const HandleOptions& o) {
    HeaderFields fields;
    bool namesUserAgent = false;
    for (const curl_slist* item = o.headers; item; item = item->next) {
        std::string_view line = item->data ? item->data : "";
        auto separator = line.find_first_of(":;");
        if (separator == std::string_view::npos || separator == 0)
            continue;
        std::string name(line.substr(0, separator));
        std::string_view value = line.substr(separator + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (line[separator] == ':' && value.empty())
            continue; // "Name:" takes a header away
        if (strcasecmp(name.c_str(), "User-Agent") == 0)
            namesUserAgent = true;
        fields.emplace_back(std::move(name), std::string(value));
    }
    if (o.userAgent && !namesUserAgent)
        fields.emplace_back("User-Agent", *o.userAgent);
    return fields;
}

std::optional<URLParts> partsOf(const RealCurl& real, const std::string& text) {
    if (!real.urlNew || !real.urlSet || !real.urlGet || !real.urlCleanup || !real.free)
        return std::nullopt;
    CURLU* handle = real.urlNew();
    if (!handle)
        return std::nullopt;
    std::optional<URLParts> parts;
    if (real.urlSet(handle, CURLUPART_URL, text.c_str(),
                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
            char* value = nullptr;
            if (real.urlGet(handle, which, &value, flags) != CURLUE_OK || !value)
                return std::nullopt;
            std::string result(value);
            real.free(value);
            return result;
        };
        URLParts p;
        p.url = part(CURLUPART_URL, 0).value_or(text);
        p.scheme = part(CURLUPART_SCHEME, 0).value_or("");
        p.host = part(CURLUPART_HOST, 0).value_or("");
        if (auto port = part(CURLUPART_PORT, 0))
            p.port = std::strtol(port->c_str(), nullptr, 10);
        if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT))
            p.effectivePort = std::strtol(port->c_str(), nullptr, 10);
        for (auto& c : p.scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        parts = std::move(p);
    }
    real.urlCleanup(handle);
    return parts;
}

} // namespace tardigon
