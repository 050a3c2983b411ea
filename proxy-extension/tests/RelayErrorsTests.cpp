#include <gtest/gtest.h>

#include <cerrno>

#include "RelayErrors.h"

using namespace tardigon;

TEST(RelayErrors, SharedErrorsCarryTheirPOSIXMeaning) {
    EXPECT_TRUE(refusedError().isPOSIX(ECONNREFUSED));
    EXPECT_TRUE(unreachableError().isPOSIX(ENETUNREACH));
    EXPECT_TRUE(resetError().isPOSIX(ECONNRESET));
    EXPECT_EQ(&refusedError(), &refusedError()); // built once, shared
}

TEST(RelayErrors, CloseReasonFollowsTheTable) {
    struct Case {
        std::optional<PlatformError> error;
        std::string reason;
    };
    const Case cases[] = {
        {std::nullopt, "Closed"},
        {PlatformError::appProxy(AppProxyErrorCode::notConnected), "Closed by app"},
        {PlatformError::appProxy(AppProxyErrorCode::peerReset), "Reset by app"},
        {PlatformError::appProxy(AppProxyErrorCode::hostUnreachable), "Host unreachable"},
        {PlatformError::appProxy(AppProxyErrorCode::aborted), "Cancelled by app"},
        {PlatformError::appProxy(AppProxyErrorCode::refused), "Refused"},
        {PlatformError::appProxy(AppProxyErrorCode::timedOut), "Timed out"},
        {PlatformError::posix(ENETUNREACH), "No network"},
        {PlatformError::posix(ECONNRESET), "Reset by server"},
        {PlatformError::posix(ETIMEDOUT), "Timed out"},
        {PlatformError::posix(ECONNREFUSED), "Refused by server"},
        // Anything else falls back to the error's own text.
        {PlatformError::appProxy(AppProxyErrorCode::invalidArgument),
         "Invalid argument for the flow"},
        {PlatformError::posix(EPIPE), PlatformError::posix(EPIPE).text},
        {PlatformError{"name-resolution", ECONNREFUSED, "Unknown host"}, "Unknown host"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(closeReason(c.error), c.reason) << (c.error ? c.error->text : "none");
}
