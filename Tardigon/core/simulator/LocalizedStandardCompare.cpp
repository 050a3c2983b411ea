#include "core/simulator/LocalizedStandardCompare.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

namespace tardigon {

struct LocalizedStandardCompare::Impl {
    std::unique_ptr<icu::Collator> collator;
};

LocalizedStandardCompare::LocalizedStandardCompare() : impl_(std::make_unique<Impl>()) {
    // The root locale's rules, not the process default: under LANG=C the default is a POSIX
    // tailoring that puts every capital before every small letter, whatever the strength.
    UErrorCode status = U_ZERO_ERROR;
    impl_->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        impl_->collator.reset();
    if (impl_->collator) {
        status = U_ZERO_ERROR;
        impl_->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        impl_->collator->setStrength(icu::Collator::SECONDARY); // case is not significant
    }
}

LocalizedStandardCompare::~LocalizedStandardCompare() = default;

int LocalizedStandardCompare::compare(std::string_view a, std::string_view b) const {
    if (!impl_->collator)
        return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    auto result = impl_->collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status))
        return a.compare(b);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

} // namespace tardigon
