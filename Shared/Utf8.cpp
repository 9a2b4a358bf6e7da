/*
 * Checks and repairs UTF-8 by strict rules. validLength rejects overlong forms, surrogates and
 * code points past U+10FFFF, and it reports how many bytes a bad spot spans. repairUtf8 replaces
 * each such span with one U+FFFD; repairUtf8InPlace rewrites only when it finds one.
 */
#include "Shared/Utf8.h"

namespace quorvel {

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal subpart to replace.
size_t validLength(std::string_view s, size_t i, size_t& bad) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80)
        return 1;
    size_t need;
    // These bounds narrow the first continuation byte only: E0 needs at least A0, ED at most 9F,
    // F0 at least 90 and F4 at most 8F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return bad = k, 0;
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h)
            return bad = k, 0;
    }
    return need + 1;
}
} // namespace

size_t validUtf8Length(std::string_view bytes, size_t at) {
    if (at >= bytes.size())
        return 0;
    size_t bad = 0;
    return validLength(bytes, at, bad);
}

void repairUtf8InPlace(std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        const size_t n = validLength(bytes, i, bad);
        // At the first bad sequence the whole string is rebuilt from its start, so valid text is
        // never copied.
        if (n == 0) {
            bytes = repairUtf8(std::string_view(bytes));
            return;
        }
        i += n;
    }
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for ASCII runs.
        size_t j = i;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80)
            ++j;
        out.append(bytes.substr(i, j - i));
        i = j;
        if (i >= bytes.size())
            break;
        size_t bad = 0;
        if (const size_t n = validLength(bytes, i, bad)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // The output can outgrow the input, since one stray byte becomes three.
            out.append(replacement);
            i += bad;
        }
    }
    return out;
}

} // namespace quorvel
