#pragma once

#include "platform/Logger.h"

namespace tardigon {

// The log of the rule and preset stores.
inline const Logger& storeLog() {
    static const Logger logger("com.orvendal.Tardigon", "store");
    return logger;
}

} // namespace tardigon
