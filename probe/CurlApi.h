#pragma once

// libcurl's header as the probe includes it: without the type-checking macros, which would turn
// the interposers' own definitions into macro calls, and without deprecation warnings for the
// older options that apps still set.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
