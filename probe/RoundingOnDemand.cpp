// The C++ runtime the engine carries asks for the floating-point rounding mode when it reads or
// writes a number, and nothing else the engine uses lives in libm. Loading libm with the engine
// cost every probed process more than the calls ever will, so these two go to libm on first use.
#include <dlfcn.h>

namespace {

template <typename Function> Function libmFunction(const char* name) {
    static void* const library = dlopen("libm.so.6", RTLD_LAZY | RTLD_LOCAL);
    return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

} // namespace

extern "C" {

int fegetround() noexcept {
    static const auto real = libmFunction<int (*)()>("fegetround");
    return real ? real() : 0; // 0 is FE_TONEAREST, the mode nothing here changes
}

int fesetround(int mode) noexcept {
    static const auto real = libmFunction<int (*)(int)>("fesetround");
    return real ? real(mode) : (mode == 0 ? 0 : 1);
}
}
