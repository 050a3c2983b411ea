#include "ExtensionLog.h"

namespace tardigon {

const Logger& extensionLogger() {
    static const Logger logger("com.orvendal.Tardigon.ProxyExtension", "proxy");
    return logger;
}

} // namespace tardigon
