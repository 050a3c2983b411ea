#include "ActivationPolicy.h"

namespace tardigon {

namespace {
ActivationPolicy currentPolicy = ActivationPolicy::regular;
}

ActivationPolicy activationPolicy() {
    return currentPolicy;
}

void setActivationPolicy(ActivationPolicy policy) {
    currentPolicy = policy;
}

} // namespace tardigon
