/*
 * Gives the holders and the drive list ICU's collation, NFC composition and lower-casing, with
 * ICU's two libraries loaded once through a table of its C entry points. Each public function
 * first tries a shortcut (ASCII) or checks that the table loaded. When ICU is missing or a call
 * fails, it falls back to a plain result; collate instead returns nothing. Texts go into ICU as
 * UTF-16 and come back as UTF-8, in buffers sized from the input and grown once if ICU asks for
 * more room. Collators are made once per locale name and cached under a mutex.
 */
#include "Core/Unicode.h"

#include "Shared/LazyLibrary.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <vector>

namespace quorvel::Unicode {

namespace {

// ICU's libraries carry its version in their file names, as its C entry points do in theirs
// ("ucol_open_72", spelt by the headers' renaming macros).
#define QUORVEL_ICU_VERSION_TEXT(number) QUORVEL_LAZY_NAME(number)
// Joins string literals into a file name: "lib", the name, ".so." and the major version from the
// ICU headers, so "icuuc" becomes "libicuuc.so.72" against version 72 headers.
#define QUORVEL_ICU_LIBRARY(name)                                                                  \
    "lib" name ".so." QUORVEL_ICU_VERSION_TEXT(U_ICU_VERSION_MAJOR_NUM)

// The entry points the table must resolve, written as one X(name) list; each name becomes a member
// of Icu that the code below calls, such as u->ucol_open.
#define QUORVEL_ICU_FUNCTIONS(X)                                                                   \
    X(ucol_open)                                                                                   \
    X(ucol_setStrength)                                                                            \
    X(ucol_setAttribute)                                                                           \
    X(ucol_strcollUTF8)                                                                            \
    X(uloc_canonicalize)                                                                           \
    X(unorm2_getNFCInstance)                                                                       \
    X(unorm2_normalize)                                                                            \
    X(u_strFromUTF8WithSub)                                                                        \
    X(u_strToUTF8WithSub)                                                                          \
    X(u_strToLower)
QUORVEL_LAZY_TABLE(Icu, QUORVEL_ICU_FUNCTIONS);

// Loaded once and kept to the end: threads may still compare while the program leaves.
const Icu* icu() {
    // Both libraries are needed: the collator functions live in icui18n, the string, locale and
    // normalization ones in icuuc.
    const Icu& table =
        lazyLibrary<Icu>({QUORVEL_ICU_LIBRARY("icuuc"), QUORVEL_ICU_LIBRARY("icui18n")});
    return table.loaded ? &table : nullptr;
}

// Put in place of each invalid sequence in both conversions, instead of failing the conversion.
constexpr UChar32 replacement = 0xFFFD;

// ASCII is its own composed form and lowers letter by letter: no need to open ICU for it.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// UTF-16 of a UTF-8 text, invalid sequences replaced; absent on an error.
std::optional<std::u16string> utf16(const Icu& u, std::string_view text) {
    // One UTF-16 unit per UTF-8 byte is always enough, since a 4-byte sequence becomes 2 units and
    // shorter ones 1; "é" (2 bytes) needs 1 unit of a 3-unit buffer, and the extra unit holds
    // ICU's terminating zero.
    std::u16string out(text.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u.u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                           static_cast<int32_t>(text.size()), replacement, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

std::optional<std::string> utf8(const Icu& u, const std::u16string& text) {
    // Each UTF-16 unit yields at most 3 UTF-8 bytes, and a surrogate pair of 2 units yields 4, so
    // three bytes per unit plus the terminator always fit.
    std::string out(text.size() * 3 + 1, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u.u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), replacement, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

// Runs an ICU call that writes UTF-16 into a buffer, again with more room when it asks for it.
template <class Call> std::optional<std::u16string> grown(size_t guess, Call call) {
    // Only two tries: the guess, then exactly the length ICU reported; a second overflow returns
    // nothing. A guess of 5 units for an 8-unit result fails with length 8, then succeeds in a
    // 9-unit buffer cut to 8.
    std::u16string out(guess + 1, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(length) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return std::nullopt;
}

// A collator per locale, made once and kept: ICU's collators compare from any thread once set up.
UCollator* collatorFor(const Icu& u, const std::string& locale) {
    // The map is never deleted, so cached collators survive static destruction. The mutex guards
    // only lookup and creation, not the comparisons.
    static std::mutex mutex;
    static auto* made = new std::map<std::string, UCollator*>;
    std::lock_guard lock(mutex);
    // The entry is reserved before ICU is asked, so a locale whose collator cannot be made keeps
    // nullptr, and later calls return nullptr at once without trying again.
    auto [it, added] = made->try_emplace(locale, nullptr);
    if (!added)
        return it->second;
    std::string where; // the root locale
    if (!locale.empty() && locale != "C" && locale != "POSIX") {
        // "de_DE.UTF-8@euro" and the like: the C library's names, without the code set.
        char id[ULOC_FULLNAME_CAPACITY] = {};
        UErrorCode status = U_ZERO_ERROR;
        // On failure `where` stays empty, and the root order is used.
        u.uloc_canonicalize(locale.c_str(), id, sizeof id, &status);
        if (U_SUCCESS(status))
            where = id;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = u.ucol_open(where.c_str(), &status);
    if (U_FAILURE(status) || !collator)
        return nullptr;
    u.ucol_setStrength(collator, UCOL_SECONDARY); // case does not count, accents do
    // Numeric collation puts "disk 9" before "disk 10".
    u.ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    if (U_FAILURE(status))
        return nullptr;
    it->second = collator;
    return collator;
}

} // namespace

std::optional<int> collate(std::string_view a, std::string_view b, const std::string& locale) {
    const Icu* u = icu();
    UCollator* collator = u ? collatorFor(*u, locale) : nullptr;
    if (!collator)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order =
        u->ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return order == UCOL_LESS ? -1 : order == UCOL_GREATER ? 1 : 0;
}

std::string composed(std::string_view text) {
    if (isAscii(text))
        return std::string(text);
    const Icu* u = icu();
    if (!u)
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = u->unorm2_getNFCInstance(&status);
    const auto wide = utf16(*u, text);
    // Any failure, whether of the normalizer instance or the conversion, returns the input
    // untouched.
    if (U_FAILURE(status) || !nfc || !wide)
        return std::string(text);
    const auto normal = grown(wide->size(), [&](UChar* into, int32_t room, UErrorCode* error) {
        return u->unorm2_normalize(nfc, wide->data(), static_cast<int32_t>(wide->size()), into,
                                   room, error);
    });
    const auto out = normal ? utf8(*u, *normal) : std::nullopt;
    return out ? *out : std::string(text);
}

std::string lowered(std::string_view text) {
    if (isAscii(text))
        return asciiLowered(text);
    const Icu* u = icu();
    const auto wide = u ? utf16(*u, text) : std::nullopt;
    if (wide) {
        const auto lower = grown(wide->size(), [&](UChar* into, int32_t room, UErrorCode* error) {
            // The empty locale name selects ICU's root rules. The result can be longer than the
            // input ("İ" lowers to two units), which is why the call goes through grown.
            return u->u_strToLower(into, room, wide->data(), static_cast<int32_t>(wide->size()), "",
                                   error);
        });
        if (const auto out = lower ? utf8(*u, *lower) : std::nullopt)
            return *out;
    }
    // Reached when ICU is missing or any step fails: only A–Z are lowered, and other bytes pass
    // through unchanged.
    return asciiLowered(text);
}

} // namespace quorvel::Unicode
