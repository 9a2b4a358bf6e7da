#pragma once

#include "Shared/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

// The requests the app sends to the root helper and the replies it gets, one request per
// connection. On the wire every message is one frame: a 4-byte big-endian length, then that many
// bytes of JSON. Decoding is strict: anything but the exact shape below is refused with a reason.
//
//   {"method":"version"}                              -> {"version":"0.9.0 (2)"}
//   {"method":"scan","mountPaths":["/media/X"]}       -> {"output":"..."|null,"error":null|"..."}
//   {"method":"setSpotlight","on":false,"mountPath":"/media/X"}  -> {"ok":true,"message":"..."}
//   {"method":"terminate","pid":42,"startTime":1700000000000000,"startTicks":81234,
//    "signal":15,"mountPaths":["/media/X"]}           -> {"ok":false,"message":"already gone"}
//
// JSON texts are UTF-8, a mount path is bytes: every path crosses as pathText() makes it (a
// backslash and each byte that is no UTF-8 as "\\" and "\xHH"), so every path arrives as it was.

struct VersionRequest {
    bool operator==(const VersionRequest&) const = default;
};
struct ScanRequest {
    std::vector<std::string> mountPaths;
    bool operator==(const ScanRequest&) const = default;
};
struct SetSpotlightRequest {
    bool on = false;
    std::string mountPath;
    bool operator==(const SetSpotlightRequest&) const = default;
};
struct TerminateRequest {
    int32_t pid = 0;
    uint64_t startTime = 0; // microseconds since 1970, as in ProcessDetails
    int32_t signal = 0;
    std::vector<std::string> mountPaths;
    uint64_t startTicks = 0; // as in ProcessDetails: what the helper compares
    bool operator==(const TerminateRequest&) const = default;
};
using HelperRequest =
    std::variant<VersionRequest, ScanRequest, SetSpotlightRequest, TerminateRequest>;

struct VersionReply {
    std::string version;
    bool operator==(const VersionReply&) const = default;
};
struct ScanReply {
    std::optional<std::string> output; // raw lsof field output
    std::optional<std::string> error;
    bool operator==(const ScanReply&) const = default;
};
// The answer of setSpotlight and of terminate.
struct OkReply {
    bool ok = false;
    std::string message;
    bool operator==(const OkReply&) const = default;
};

// A decoded value, or the reason it was refused.
template <class T> struct Decoded {
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

namespace HelperProtocol {

inline constexpr size_t maxRequestBytes = 1u << 20; // 1 MiB
inline constexpr size_t maxReplyBytes = 64u << 20;  // 64 MiB: a root lsof text can be large

// A path as a UTF-8 text: a backslash as two, each byte that is no part of UTF-8 as "\xHH" (two
// lowercase hex digits); everything else as it is. pathBytes undoes it; none for a text that no
// path gives.
std::string pathText(std::string_view path);
std::optional<std::string> pathBytes(std::string_view text);

// At least the bytes a text takes in an encoded message, quotes and escapes included (a control
// character as six, a byte that is no UTF-8 as the three of U+FFFD), so a text too large for a
// message is known before it is encoded.
size_t encodedTextBound(std::string_view text);

// The method name on the wire: "version", "scan", "setSpotlight", "terminate".
std::string_view methodName(const HelperRequest& request);

std::string encodeRequest(const HelperRequest& request);
Decoded<HelperRequest> decodeRequest(std::string_view body);

std::string encodeReply(const VersionReply& reply);
std::string encodeReply(const ScanReply& reply);
// The same, moving the output text instead of copying it (it can be large).
std::string encodeReply(ScanReply&& reply);
std::string encodeReply(const OkReply& reply);
Decoded<VersionReply> decodeVersionReply(std::string_view body);
Decoded<ScanReply> decodeScanReply(std::string_view body);
Decoded<OkReply> decodeOkReply(std::string_view body);

// Socket helpers both ends use. Descriptors are plain ints owned by the caller; every wait is
// bounded by a deadline (poll), and nothing raises SIGPIPE.

// Connects a stream socket to a Unix socket path: the descriptor, non-blocking and close-on-exec.
Result<int> connectTo(const std::string& socketPath, double timeoutSeconds);

// The 4-byte big-endian length header, then the body.
std::string frame(std::string_view body);
// The header alone.
std::string frameHeader(size_t bodySize);

// A wait that ran out fails with ETIMEDOUT (std::errc::timed_out).
Result<> writeFrame(int fd, std::string_view body, double timeoutSeconds);
// Reads one whole frame's body; a frame longer than maxBytes is refused without reading its body.
Result<std::string> readFrame(int fd, size_t maxBytes, double timeoutSeconds);

} // namespace HelperProtocol

} // namespace quorvel
