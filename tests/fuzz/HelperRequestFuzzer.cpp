/*
 * Fuzzes the helper protocol decoders with arbitrary bytes. A decoded request must report exactly
 * one of success or error, decode again to an equal value after encoding, and hold no object with
 * a repeated key, which a separate SAX pass over the raw body checks. The same bytes also go to
 * the scan-reply and ok-reply decoders only to exercise them. Any broken rule aborts, which the
 * fuzzer records as a crash.
 */
#include "Shared/HelperProtocol.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

using namespace quorvel;

namespace {

// Notes a key that appears twice in one object, through the SAX interface (not the parser the
// decoder uses).
struct RepeatedKeyCheck : nlohmann::json_sax<nlohmann::json> {
    // A stack of key sets, one per open object, so nested objects track their keys separately.
    std::vector<std::set<std::string>> objects;
    bool repeated = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        objects.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        // insert reports false when the key is already in the innermost open object.
        if (!objects.empty() && !objects.back().insert(name).second)
            repeated = true;
        return true;
    }
    bool end_object() override {
        if (!objects.empty())
            objects.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops at the first syntax error, so only keys seen before it are checked.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = HelperProtocol::decodeRequest(body);
    if (decoded.ok() == !decoded.error.empty())
        std::abort();
    if (decoded.value) {
        // What decodes must survive its own encoding unchanged.
        const auto again =
            HelperProtocol::decodeRequest(HelperProtocol::encodeRequest(*decoded.value));
        if (!again.value || !(*again.value == *decoded.value))
            std::abort();
        // ... and never holds a key twice.
        RepeatedKeyCheck check;
        // The false argument is nlohmann's strict flag: content after the first value does not
        // fail the parse.
        nlohmann::json::sax_parse(body.begin(), body.end(), &check,
                                  nlohmann::json::input_format_t::json, false);
        if (check.repeated)
            std::abort();
    }
    (void)HelperProtocol::decodeScanReply(body);
    (void)HelperProtocol::decodeOkReply(body);
    return 0;
}
