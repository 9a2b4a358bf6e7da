/*
 * Unit tests fix the wire format between the app and its helper: JSON requests and replies, a
 * 4-byte big-endian length frame, and a text spelling for paths. Round-trip tests encode values
 * and expect decoding to return them equal. Refusal tests feed hand-written bodies and look for a
 * reason substring in the error. Paths are raw bytes, so pathText escapes what is not UTF-8, and
 * pathBytes accepts only the spelling pathText would produce. The last test mutates valid requests
 * with a fixed seed and expects each body either to round-trip or to be refused with a non-empty
 * error.
 */
#include "Shared/HelperProtocol.h"

#include <gtest/gtest.h>
#include <random>

namespace quorvel {
namespace {

using namespace std::string_literals;
namespace P = HelperProtocol;

// The cases cover the integer extremes (the largest int32 pid, the largest uint64 start time and
// ticks), a negative pid and signal, empty path lists, and paths that are not UTF-8. All must
// decode back equal.
TEST(HelperProtocol, RequestsSurviveTheRoundTrip) {
    const HelperRequest requests[] = {
        VersionRequest{},
        ScanRequest{{"/media/USB", "/media/alice/My Drive"}},
        ScanRequest{{}},
        SetSpotlightRequest{true, "/media/USB"},
        SetSpotlightRequest{false, "/run/media/alice/caf\xc3\xa9"},
        TerminateRequest{2147483647,
                         18'446'744'073'709'551'615u,
                         9,
                         {"/media/USB"},
                         18'446'744'073'709'551'615u},
        TerminateRequest{-7, 0, -1, {}, 0},
        // Paths are bytes: no UTF-8, a backslash, what looks like an escape.
        ScanRequest{{"/media/alice/caf\xe9", "/media/a\\b", "/media/\\x41", "/media/\xc3"}},
        SetSpotlightRequest{false, "/media/alice/\xff\xfe"},
        TerminateRequest{42, 1, 15, {"/media/\xed\xa0\x80"}, 7},
    };
    for (const auto& request : requests) {
        const std::string body = P::encodeRequest(request);
        auto decoded = P::decodeRequest(body);
        ASSERT_TRUE(decoded.ok()) << body << ": " << decoded.error;
        EXPECT_EQ(*decoded.value, request) << body;
        EXPECT_TRUE(decoded.error.empty());
    }
}

// A path crosses as UTF-8 text: what is UTF-8 as it is, a backslash and each byte that is no
// UTF-8 escaped; and each text that no path gives is refused, so a path has one spelling only.
TEST(HelperProtocol, PathsCrossAsTextAndBackAsTheSameBytes) {
    // Pairs of raw bytes and their text. Valid UTF-8, control bytes included, passes through, and
    // a backslash is doubled. Each byte of an overlong, surrogate, out-of-range or truncated
    // sequence becomes a lowercase \xNN escape.
    const std::pair<std::string, std::string> paths[] = {
        {"/media/USB", "/media/USB"},
        {"/media/caf\xc3\xa9 \xe2\x80\xae", "/media/caf\xc3\xa9 \xe2\x80\xae"},
        {"/media/caf\xe9", "/media/caf\\xe9"},
        {"/media/a\\b", "/media/a\\\\b"},
        {"/media/\xc0\xaf", "/media/\\xc0\\xaf"},                   // overlong "/"
        {"/media/\xed\xa0\x80", "/media/\\xed\\xa0\\x80"},          // a surrogate
        {"/media/\xf4\x90\x80\x80", "/media/\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"/media/\xe2\x82", "/media/\\xe2\\x82"},                   // cut short
        {"/media/\x01\x7f", "/media/\x01\x7f"},                     // controls are UTF-8
    };
    for (const auto& [bytes, text] : paths) {
        EXPECT_EQ(P::pathText(bytes), text);
        EXPECT_EQ(P::pathBytes(text), bytes) << text;
    }
    // Refused spellings are a lone or unknown escape, too few or non-hex digits, an uppercase X,
    // and escapes of bytes that already form valid UTF-8. pathText writes such bytes as
    // themselves, so accepting the escape would give one path two spellings.
    for (const char* bad : {"/media/\\", "/media/\\x4", "/media/\\xZZ", "/media/\\q",
                            "/media/\\x41", "/media/\\xc3\\xa9", "/media/\\XFF"})
        EXPECT_EQ(P::pathBytes(bad), std::nullopt) << bad;
    // After JSON unescaping, the path holds a backslash escape of a byte that is valid alone, and
    // decodeRequest refuses it as a bad escape.
    auto decoded = P::decodeRequest("{\"method\":\"scan\",\"mountPaths\":[\"/media/\\\\x41\"]}");
    EXPECT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error.find("bad escape"), std::string::npos) << decoded.error;
}

// The size told before a reply is made is never below what it takes.
TEST(HelperProtocol, ScanReplySizeIsKnownBeforeItIsMade) {
    // The texts include JSON escapes, control bytes, bytes that are not UTF-8, multi-byte
    // characters and 1000 newlines.
    for (const std::string& text :
         {""s, "p42\nn/media/USB/f\n"s, "\"\\\b\f\t\r"s, "\x01\x1f\x7f"s, "\xff\xc3"s,
          "caf\xc3\xa9 \xf0\x9f\x98\x80"s, std::string(1000, '\n')}) {
        const std::string encoded = P::encodeReply(ScanReply{text, std::nullopt});
        // With no error, the encoded scan reply is exactly encodedTextBound(text) plus 24 fixed
        // bytes, so for these texts the bound is met exactly, not just covered.
        EXPECT_EQ(encoded.size(), P::encodedTextBound(text) + 24) << encoded;
        const auto back = P::decodeScanReply(encoded);
        ASSERT_TRUE(back.ok()) << encoded;
        // Text holding 0xff is left out of the content check, because bytes that are not UTF-8
        // come back replaced.
        if (text.find('\xff') == std::string::npos) {
            EXPECT_EQ(back.value->output, text);
        }
    }
}

// Each stage of validation has its own message: parse failure, a non-object, a missing, wrongly
// typed, unknown or unexpected key, and a repeated key. Method names are case-sensitive. Raw bytes
// that are not UTF-8, even inside a JSON string, already fail at parsing.
TEST(HelperProtocol, MalformedRequestsAreRefusedWithAReason) {
    struct Case {
        std::string body;
        std::string reasonContains;
    } cases[] = {
        {"", "not valid JSON"},
        {"{", "not valid JSON"},
        {"{\"method\":\"version\"} trailing", "not valid JSON"},
        {"\xff\xfe", "not valid JSON"},
        {"{\"method\":\"scan\",\"mountPaths\":[\"/media/\xff\"]}", "not valid JSON"},
        {"[\"version\"]", "not a JSON object"},
        {"\"version\"", "not a JSON object"},
        {"{}", "missing key \"method\""},
        {"{\"method\":7}", "\"method\" must be a string"},
        {"{\"method\":\"reboot\"}", "unknown method \"reboot\""},
        {"{\"method\":\"Version\"}", "unknown method"},
        {"{\"method\":\"version\",\"extra\":1}", "unexpected key \"extra\""},
        {"{\"method\":\"scan\"}", "missing key \"mountPaths\""},
        {"{\"method\":\"scan\",\"mountPaths\":\"/media/USB\"}", "array of strings"},
        {"{\"method\":\"scan\",\"mountPaths\":{\"0\":\"/media/USB\"}}", "array of strings"},
        {"{\"method\":\"scan\",\"mountPaths\":[\"/media/USB\",3]}", "only strings"},
        {"{\"method\":\"scan\",\"mountPaths\":[null]}", "only strings"},
        {"{\"method\":\"scan\",\"mountPaths\":[[\"/media/USB\"]]}", "only strings"},
        {"{\"method\":\"setSpotlight\",\"on\":\"true\",\"mountPath\":\"/media/USB\"}",
         "\"on\" must be true or false"},
        {"{\"method\":\"setSpotlight\",\"on\":1,\"mountPath\":\"/media/USB\"}", "true or false"},
        {"{\"method\":\"setSpotlight\",\"on\":true,\"mountPath\":[\"/media/USB\"]}",
         "\"mountPath\" must be a string"},
        {"{\"method\":\"setSpotlight\",\"on\":true}", "missing key \"mountPath\""},
        // A repeated key is refused, not decided by its last value.
        {"{\"method\":\"version\",\"method\":\"version\"}", "repeated key \"method\""},
        {"{\"method\":\"setSpotlight\",\"on\":true,\"on\":false,\"mountPath\":\"/media/USB\"}",
         "repeated key \"on\""},
        {"{\"method\":\"scan\",\"mountPaths\":[\"/media/A\"],\"mountPaths\":[\"/media/B\"]}",
         "repeated key \"mountPaths\""},
    };
    for (const auto& c : cases) {
        auto decoded = P::decodeRequest(c.body);
        EXPECT_FALSE(decoded.ok()) << c.body;
        EXPECT_NE(decoded.error.find(c.reasonContains), std::string::npos)
            << c.body << " -> " << decoded.error;
    }
}

// Each integer field is checked by name: pid must fit in int32, and startTime must fit in an
// unsigned 64-bit value. A fraction (even 42.0), an exponent, a string, a bool, null or an array
// is refused as "<field> must be an integer".
TEST(HelperProtocol, TerminateIntegersMustBeIntegersInRange) {
    auto terminate = [](const std::string& pid, const std::string& start,
                        const std::string& signal) {
        return "{\"method\":\"terminate\",\"pid\":" + pid + ",\"startTime\":" + start +
               ",\"startTicks\":7,\"signal\":" + signal + ",\"mountPaths\":[\"/media/USB\"]}";
    };
    EXPECT_TRUE(P::decodeRequest(terminate("42", "1700000000000000", "15")).ok());
    struct Case {
        std::string pid, start, signal, field;
    } cases[] = {
        {"42.0", "1", "15", "\"pid\""},                        // a fraction, even a whole one
        {"\"42\"", "1", "15", "\"pid\""},                      // a text
        {"2147483648", "1", "15", "\"pid\""},                  // above 32 bits
        {"-2147483649", "1", "15", "\"pid\""},                 //
        {"true", "1", "15", "\"pid\""},                        //
        {"null", "1", "15", "\"pid\""},                        //
        {"42", "-1", "15", "\"startTime\""},                   // negative
        {"42", "18446744073709551616", "15", "\"startTime\""}, // above 64 bits
        {"42", "1e15", "15", "\"startTime\""}, // exponent form is a fraction in JSON
        {"42", "1", "15.5", "\"signal\""},     //
        {"42", "1", "[15]", "\"signal\""},     //
    };
    for (const auto& c : cases) {
        auto decoded = P::decodeRequest(terminate(c.pid, c.start, c.signal));
        EXPECT_FALSE(decoded.ok()) << c.pid << " " << c.start << " " << c.signal;
        EXPECT_NE(decoded.error.find(c.field + " must be an integer"), std::string::npos)
            << decoded.error;
    }
    // mountPaths entries must be strings, even in a terminate request.
    EXPECT_FALSE(P::decodeRequest("{\"method\":\"terminate\",\"pid\":1,\"startTime\":1,"
                                  "\"signal\":15,\"mountPaths\":[1]}")
                     .ok());
    // startTime is required: this body lacks it and is refused.
    EXPECT_FALSE(
        P::decodeRequest("{\"method\":\"terminate\",\"pid\":1,\"signal\":15,\"mountPaths\":[]}")
            .ok());
    // A negative startTicks is refused and named in the error.
    const auto ticks = P::decodeRequest("{\"method\":\"terminate\",\"pid\":1,\"startTime\":1,"
                                        "\"startTicks\":-1,\"signal\":15,\"mountPaths\":[]}");
    EXPECT_NE(ticks.error.find("\"startTicks\" must be an integer"), std::string::npos)
        << ticks.error;
}

// One path of maxRequestBytes characters plus the JSON around it goes over the size limit. 100,000
// nested arrays must be refused as nested.
TEST(HelperProtocol, OversizedAndDeeplyNestedRequestsAreRefused) {
    std::string big =
        "{\"method\":\"scan\",\"mountPaths\":[\"" + std::string(P::maxRequestBytes, 'a') + "\"]}";
    auto decoded = P::decodeRequest(big);
    EXPECT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error.find("larger than"), std::string::npos);

    std::string deep = "{\"method\":\"scan\",\"mountPaths\":" + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}";
    decoded = P::decodeRequest(deep);
    EXPECT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error.find("nested"), std::string::npos);
    // Brackets inside texts are text.
    EXPECT_TRUE(
        P::decodeRequest("{\"method\":\"scan\",\"mountPaths\":[\"/media/[[[[[[\\\"{{{{\"]}").ok());
}

// An empty version string is kept. A scan reply carries either output or an error, and empty
// output counts as an answer. The s suffix keeps the NUL bytes of the first output.
TEST(HelperProtocol, RepliesSurviveTheRoundTrip) {
    for (const auto& reply : {VersionReply{"0.9.0 (2)"}, VersionReply{""}}) {
        auto decoded = P::decodeVersionReply(P::encodeReply(reply));
        ASSERT_TRUE(decoded.ok()) << decoded.error;
        EXPECT_EQ(*decoded.value, reply);
    }
    const ScanReply scans[] = {
        {"p42\0cbash\0"s, std::nullopt},
        {"", std::nullopt}, // empty output is an answer
        {std::nullopt, "That isn't a mounted drive."},
    };
    for (const auto& reply : scans) {
        auto decoded = P::decodeScanReply(P::encodeReply(reply));
        ASSERT_TRUE(decoded.ok()) << decoded.error;
        EXPECT_EQ(*decoded.value, reply);
    }
    for (const auto& reply : {OkReply{true, ""}, OkReply{false, "already gone"}}) {
        auto decoded = P::decodeOkReply(P::encodeReply(reply));
        ASSERT_TRUE(decoded.ok()) << decoded.error;
        EXPECT_EQ(*decoded.value, reply);
    }
}

// The invalid byte is replaced by the three bytes shown instead of making the encoder throw, so
// the reply changes but stays decodable.
TEST(HelperProtocol, EncodingNeverThrowsOnBytesThatAreNotUtf8) {
    auto body = P::encodeReply(ScanReply{"n/media/caf\xe9\n", std::nullopt});
    auto decoded = P::decodeScanReply(body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded.value->output, "n/media/caf\xef\xbf\xbd\n");
}

// Reply decoders are strict about keys and types. Wrong types, missing or extra keys, output or
// error of any type but string or null, and a null message are all refused.
TEST(HelperProtocol, MalformedRepliesAreRefused) {
    EXPECT_FALSE(P::decodeVersionReply("{\"version\":2}").ok());
    EXPECT_FALSE(P::decodeVersionReply("{}").ok());
    EXPECT_FALSE(P::decodeVersionReply("{\"version\":\"1\",\"x\":1}").ok());
    EXPECT_FALSE(P::decodeScanReply("{\"output\":\"x\"}").ok());
    EXPECT_FALSE(P::decodeScanReply("{\"output\":[\"x\"],\"error\":null}").ok());
    EXPECT_FALSE(P::decodeScanReply("{\"output\":null,\"error\":false}").ok());
    EXPECT_FALSE(P::decodeOkReply("{\"ok\":\"true\",\"message\":\"\"}").ok());
    EXPECT_FALSE(P::decodeOkReply("{\"ok\":true,\"message\":null}").ok());
    EXPECT_FALSE(P::decodeOkReply("not json").ok());
}

// frame prefixes the body with its length as four big-endian bytes, so a body of 0x010203 bytes
// starts with 00 01 02 03.
TEST(HelperProtocol, FrameHeaderIsBigEndianLength) {
    EXPECT_EQ(P::frame(""), "\0\0\0\0"s);
    EXPECT_EQ(P::frame("abc"), "\0\0\0\x03"
                               "abc"s);
    EXPECT_EQ(P::frame(std::string(0x010203, 'x')).substr(0, 4), "\0\x01\x02\x03"s);
}

} // namespace
} // namespace quorvel

namespace quorvel {
namespace {

// Mutated valid requests: every one either decodes to a request that encodes back to an
// equivalent message, or is refused with a reason; none throws or crashes.
TEST(HelperProtocol, MutatedRequestsAreDecodedOrRefusedNeverThrown) {
    // The seeds are one valid encoding of each request kind.
    const std::string seeds[] = {
        HelperProtocol::encodeRequest(VersionRequest{}),
        HelperProtocol::encodeRequest(ScanRequest{{"/media/USB", "/media/a/B"}}),
        HelperProtocol::encodeRequest(SetSpotlightRequest{true, "/media/USB"}),
        HelperProtocol::encodeRequest(TerminateRequest{42, 1'700'000'000'000'000, 15, {"/m"}, 0}),
    };
    // JSON punctuation, digits, letters of numbers and literals, a backslash, NUL and 0xff. The s
    // suffix keeps the NUL as part of the alphabet.
    const std::string alphabet = "{}[]\",:0123456789-.eE truefalsn\\\x00\xff"s;
    // The fixed seed makes every run apply the same 20,000 mutations, so a failure repeats.
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
        std::string body = seeds[random() % std::size(seeds)];
        // Applies 1 to 4 edits. Each replaces one byte, inserts one, or erases 1 to 8 bytes from a
        // random position; std::string::erase clips an erase that runs past the end.
        for (int edits = 1 + random() % 4; edits > 0; --edits) {
            // at is below the size, or 0 for an empty body, so the insert below stays in range.
            const size_t at = body.empty() ? 0 : random() % body.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                if (!body.empty())
                    body[at] = c;
                break;
            case 1:
                body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), c);
                break;
            default:
                if (!body.empty())
                    body.erase(at, 1 + random() % 8);
            }
        }
        auto decoded = HelperProtocol::decodeRequest(body);
        if (decoded.ok()) {
            EXPECT_TRUE(decoded.error.empty());
            // Accepted bodies are re-encoded and decoded again, and the two decoded values are
            // compared, so the mutated text itself need not be reproduced.
            auto again =
                HelperProtocol::decodeRequest(HelperProtocol::encodeRequest(*decoded.value));
            ASSERT_TRUE(again.ok()) << body;
            EXPECT_EQ(*again.value, *decoded.value) << body;
        } else {
            // A refusal must always give a reason.
            EXPECT_FALSE(decoded.error.empty()) << body;
        }
    }
}

} // namespace
} // namespace quorvel
