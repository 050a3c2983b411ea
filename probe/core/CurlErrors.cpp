#include "CurlErrors.h"

namespace tardigon {

int urlLoadingErrorCode(int curlCode) {
    switch (curlCode) {
    case 5: // couldn't resolve proxy
    case 6: // couldn't resolve host
        return urlerror::cannotFindHost;
    case 7: // couldn't connect
        return urlerror::cannotConnectToHost;
    case 28: // operation timed out
        return urlerror::timedOut;
    case 18: // partial file
    case 52: // got nothing
    case 55: // send error
    case 56: // receive error
        return urlerror::networkConnectionLost;
    case 35: // TLS connect error
    case 53: // crypto engine not found
    case 54: // cannot set crypto engine as default
    case 58: // local certificate problem
    case 59: // cipher
    case 60: // peer certificate cannot be authenticated
    case 64: // requested TLS level failed
    case 66: // crypto engine initialisation
    case 77: // CA certificate file
    case 80: // TLS shutdown
    case 82: // CRL file
    case 83: // issuer check
    case 90: // pinned public key mismatch
    case 91: // invalid certificate status
    case 98: // client certificate required
        return urlerror::secureConnectionFailed;
    case 42: // aborted by callback
        return urlerror::cancelled;
    case 47: // too many redirects
        return urlerror::httpTooManyRedirects;
    default:
        return urlerror::unknown;
    }
}

} // namespace tardigon
