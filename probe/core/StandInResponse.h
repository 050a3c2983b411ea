#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace tardigon {

// The bytes of the HTTP/1.1 replies the stand-in responder sends for made-up outcomes.

// A "status" outcome: no body, exactly Content-Length 0 and X-Tardigon endpoint-failure.
std::string statusResponse(int status);

// A mock: its status (200 when missing or not a status code 100-999), its string headers, its
// body, then Content-Length and "X-Tardigon: mock" replacing what the mock said. A header whose
// name is not an HTTP token or whose value holds CR, LF or NUL is dropped, so a mock cannot split
// the response.
std::string mockResponse(const nlohmann::json& mock);

// The status line's code of a mock.
int mockStatus(const nlohmann::json& mock);

// `now` plus `seconds`, saturating at the clock's end for huge, infinite or NaN waits; a wait of
// 0 or less is `now`.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    double seconds);

} // namespace tardigon
