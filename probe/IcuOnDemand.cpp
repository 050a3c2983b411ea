// The engine needs ICU only for text beyond ASCII (case mapping of a non-ASCII pattern or URL),
// yet loading it with the engine cost every probed process more than the rest of the engine.
// So the engine links no ICU: these definitions of the few ICU calls the shared text rules make
// load libicuuc on the first call and go on into it. Without ICU they fail the way ICU reports
// a failure, and the rules fall back to ASCII.
#include <dlfcn.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

namespace {

void* icuLibrary() {
    static void* const handle = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_LAZY | RTLD_LOCAL);
    return handle;
}

template <typename Function> Function icuFunction(const char* name) {
    void* library = icuLibrary();
    return library ? reinterpret_cast<Function>(dlsym(library, name)) : nullptr;
}

void setFailed(UErrorCode* status) {
    if (status && U_SUCCESS(*status))
        *status = U_MISSING_RESOURCE_ERROR;
}

} // namespace

// ICU's headers rename every call to its versioned name (u_strToLower -> u_strToLower_72);
// the same expansion names the symbol to look up.
#define TARDIGON_ICU_QUOTED(name) #name
#define TARDIGON_ICU_SYMBOL(name) TARDIGON_ICU_QUOTED(name)
#define TARDIGON_ICU_CALL(name, failed, ...)                                                       \
    static const auto real = icuFunction<decltype(&name)>(TARDIGON_ICU_SYMBOL(name));              \
    if (!real) {                                                                                   \
        failed;                                                                                    \
    }                                                                                              \
    return real(__VA_ARGS__)

UChar* u_strFromUTF8(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                     int32_t srcLength, UErrorCode* pErrorCode) {
    TARDIGON_ICU_CALL(u_strFromUTF8, setFailed(pErrorCode);
                      return nullptr, dest, destCapacity, pDestLength, src, srcLength, pErrorCode);
}

char* u_strToUTF8(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src,
                  int32_t srcLength, UErrorCode* pErrorCode) {
    TARDIGON_ICU_CALL(u_strToUTF8, setFailed(pErrorCode);
                      return nullptr, dest, destCapacity, pDestLength, src, srcLength, pErrorCode);
}

int32_t u_strToLower(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                     const char* locale, UErrorCode* pErrorCode) {
    TARDIGON_ICU_CALL(u_strToLower, setFailed(pErrorCode);
                      return 0, dest, destCapacity, src, srcLength, locale, pErrorCode);
}

int32_t u_strToUpper(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength,
                     const char* locale, UErrorCode* pErrorCode) {
    TARDIGON_ICU_CALL(u_strToUpper, setFailed(pErrorCode);
                      return 0, dest, destCapacity, src, srcLength, locale, pErrorCode);
}

int32_t u_strCaseCompare(const UChar* s1, int32_t length1, const UChar* s2, int32_t length2,
                         uint32_t options, UErrorCode* pErrorCode) {
    TARDIGON_ICU_CALL(u_strCaseCompare, setFailed(pErrorCode);
                      return 0, s1, length1, s2, length2, options, pErrorCode);
}

int8_t u_charType(UChar32 c) {
    TARDIGON_ICU_CALL(u_charType, return U_UNASSIGNED, c);
}

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
    TARDIGON_ICU_CALL(u_hasBinaryProperty, return false, c, which);
}

UBool u_isalpha(UChar32 c) {
    TARDIGON_ICU_CALL(u_isalpha, return false, c);
}

UChar32 utf8_prevCharSafeBody(const uint8_t* s, int32_t start, int32_t* pi, UChar32 c,
                              UBool strict) {
    TARDIGON_ICU_CALL(utf8_prevCharSafeBody, return U_SENTINEL, s, start, pi, c, strict);
}

UText* utext_openUTF8(UText* ut, const char* s, int64_t length, UErrorCode* status) {
    TARDIGON_ICU_CALL(utext_openUTF8, setFailed(status); return nullptr, ut, s, length, status);
}

UText* utext_close(UText* ut) {
    TARDIGON_ICU_CALL(utext_close, return nullptr, ut);
}

UBreakIterator* ubrk_open(UBreakIteratorType type, const char* locale, const UChar* text,
                          int32_t textLength, UErrorCode* status) {
    TARDIGON_ICU_CALL(ubrk_open, setFailed(status);
                      return nullptr, type, locale, text, textLength, status);
}

void ubrk_setUText(UBreakIterator* bi, UText* text, UErrorCode* status) {
    TARDIGON_ICU_CALL(ubrk_setUText, setFailed(status); return, bi, text, status);
}

int32_t ubrk_first(UBreakIterator* bi) {
    TARDIGON_ICU_CALL(ubrk_first, return UBRK_DONE, bi);
}

int32_t ubrk_next(UBreakIterator* bi) {
    TARDIGON_ICU_CALL(ubrk_next, return UBRK_DONE, bi);
}

void ubrk_close(UBreakIterator* bi) {
    TARDIGON_ICU_CALL(ubrk_close, return, bi);
}
