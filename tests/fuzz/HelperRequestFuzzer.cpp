#include "Shared/HelperProtocol.h"

#include <cstdlib>

using namespace quorvel;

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
    }
    (void)HelperProtocol::decodeScanReply(body);
    (void)HelperProtocol::decodeOkReply(body);
    return 0;
}
