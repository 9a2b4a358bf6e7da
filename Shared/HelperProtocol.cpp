/*
 * Implements the app–helper wire format: JSON requests and replies, each sent as a 4-byte
 * big-endian length followed by the body, over a Unix stream socket. Decoding is strict: nesting
 * is limited before parsing, repeated keys are refused, each method and reply must carry exactly
 * its own keys, and every field is type- and range-checked. Paths cross the wire through pathText,
 * which keeps bytes that are not UTF-8 as \xHH escapes; pathBytes reverses it and accepts only
 * text pathText could have written. connectTo, writeFrame and readFrame each use a non-blocking
 * socket, one deadline per call, and waitFor to poll until it is ready.
 */
#include "Shared/HelperProtocol.h"

#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "Shared/Utf8.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::HelperProtocol {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Our messages nest two levels deep; refuse deeper input before the parser builds it.
constexpr int maxNesting = 4;

std::string dump(const json& value) {
    // Texts that are not UTF-8 are replaced rather than thrown on.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Counts bracket depth in the raw text, ignoring brackets inside strings; the escaped flag keeps a
// \" from ending a string. Example with limit 4: {"a":[{"b":[[1]]}]} reaches depth 5 at the
// innermost '[' and is refused. Unbalanced brackets are not judged here; the parser rejects them.
bool nestingWithin(std::string_view body, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : body) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Parses a JSON object without throwing; the error names what was wrong.
std::optional<json> parseObject(std::string_view body, std::string& error) {
    // Checked before json::parse so a deeply nested body is never built in memory.
    if (!nestingWithin(body, maxNesting)) {
        error = "message nested too deeply";
        return std::nullopt;
    }
    // A repeated key would let the last of two values win unseen: each object's keys are noted
    // as the parser meets them.
    std::vector<std::set<std::string>> keysSeen;
    std::optional<std::string> repeated;
    // Returning true keeps every parsed value; the callback only observes. On a key event `parsed`
    // holds the key text, and only the first repeated key is recorded for the message.
    const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keysSeen.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keysSeen.empty())
                keysSeen.pop_back();
        } else if (event == json::parse_event_t::key && !keysSeen.empty() && parsed.is_string()) {
            if (!keysSeen.back().insert(parsed.get<std::string>()).second && !repeated)
                repeated = parsed.get<std::string>();
        }
        return true;
    };
    // allow_exceptions is false, so bad JSON yields a discarded value instead of throwing.
    json value = json::parse(body.begin(), body.end(), noteKeys, false);
    if (value.is_discarded()) {
        error = "message is not valid JSON";
        return std::nullopt;
    }
    // Checked after validity but before the type, so a duplicate key inside any nested object also
    // fails the message.
    if (repeated) {
        error = "repeated key \"" + *repeated + "\"";
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = "message is not a JSON object";
        return std::nullopt;
    }
    return value;
}

// Exactly these keys, no others.
bool hasExactKeys(const json& object, std::initializer_list<std::string_view> keys,
                  std::string& error) {
    // Missing keys are reported before unexpected ones, the first missing in the order `keys`
    // lists them.
    std::set<std::string_view> wanted(keys);
    for (auto key : keys)
        if (!object.contains(std::string(key))) {
            error = "missing key \"" + std::string(key) + "\"";
            return false;
        }
    for (const auto& [key, value] : object.items())
        if (!wanted.contains(key)) {
            error = "unexpected key \"" + key + "\"";
            return false;
        }
    return true;
}

// object.at throws on an absent key, so callers run hasExactKeys (or contains) first.
std::optional<std::string> stringAt(const json& object, const char* key, std::string& error) {
    const json& value = object.at(key);
    if (!value.is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return std::nullopt;
    }
    return value.get<std::string>();
}

// Three outcomes: outer empty means an error was set, inner empty means the value was JSON null,
// otherwise the string.
std::optional<std::optional<std::string>> optionalStringAt(const json& object, const char* key,
                                                           std::string& error) {
    const json& value = object.at(key);
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string()) {
        error = std::string("\"") + key + "\" must be a string or null";
        return std::nullopt;
    }
    return std::optional<std::string>(value.get<std::string>());
}

std::optional<bool> boolAt(const json& object, const char* key, std::string& error) {
    const json& value = object.at(key);
    if (!value.is_boolean()) {
        error = std::string("\"") + key + "\" must be true or false";
        return std::nullopt;
    }
    return value.get<bool>();
}

// Declared ahead because pathListAt uses it before its definition below.
std::optional<std::vector<std::string>> stringListAt(const json& object, const char* key,
                                                     std::string& error);

// A path as the wire carries it.
std::optional<std::string> pathAt(const json& object, const char* key, std::string& error) {
    // Wire text is turned back into raw path bytes; a bad or non-canonical escape fails the field.
    auto text = stringAt(object, key, error);
    if (!text)
        return std::nullopt;
    auto path = pathBytes(*text);
    if (!path)
        error = std::string("\"") + key + "\" holds a bad escape";
    return path;
}

// Each element is decoded in place; the first bad one fails the whole list.
std::optional<std::vector<std::string>> pathListAt(const json& object, const char* key,
                                                   std::string& error) {
    auto texts = stringListAt(object, key, error);
    if (!texts)
        return std::nullopt;
    for (auto& text : *texts) {
        auto path = pathBytes(text);
        if (!path) {
            error = std::string("\"") + key + "\" holds a bad escape";
            return std::nullopt;
        }
        text = std::move(*path);
    }
    return texts;
}

// Inverse of pathListAt: each raw path becomes its escaped wire text.
json pathTexts(const std::vector<std::string>& paths) {
    json list = json::array();
    for (const auto& path : paths)
        list.push_back(pathText(path));
    return list;
}

std::optional<std::vector<std::string>> stringListAt(const json& object, const char* key,
                                                     std::string& error) {
    const json& value = object.at(key);
    if (!value.is_array()) {
        error = std::string("\"") + key + "\" must be an array of strings";
        return std::nullopt;
    }
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) {
            error = std::string("\"") + key + "\" must hold only strings";
            return std::nullopt;
        }
        list.push_back(element.get<std::string>());
    }
    return list;
}

// An integer (not a fraction, not a text) within [low, high].
template <class T>
std::optional<T> integerAt(const json& object, const char* key, std::string& error) {
    const json& value = object.at(key);
    const std::string what = std::string("\"") + key + "\" must be an integer from " +
                             std::to_string(std::numeric_limits<T>::min()) + " to " +
                             std::to_string(std::numeric_limits<T>::max());
    // The unsigned branch comes first because is_number_integer is also true for unsigned values.
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max())
                return static_cast<T>(n);
        } else {
            if (n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<T>::max())
                return static_cast<T>(n);
        }
    }
    error = what;
    return std::nullopt;
}

// Negative once the deadline has passed.
double secondsLeft(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Adds 1 ms so the rounding down to whole milliseconds never wakes poll just before the deadline;
// 0.0004 s left gives 1.4, hence 1 ms. The cap keeps the value within an int.
int pollMillis(Clock::time_point deadline) {
    double left = secondsLeft(deadline);
    if (left <= 0)
        return 0;
    double ms = left * 1000.0 + 1.0;
    return ms > 1e9 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until fd is ready for `events`; the error on time-out or failure.
std::error_code waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, pollMillis(deadline));
        if (n > 0) {
            // Hang-up and error count as ready so the following recv or send reports the real
            // condition.
            if (p.revents & (events | POLLHUP | POLLERR))
                return {}; // the read or write itself reports what happened
            if (p.revents & POLLNVAL)
                return systemError(EBADF);
            continue;
        }
        if (n == 0) {
            // poll may return 0 a little before the deadline, so time is rechecked before giving
            // up.
            if (secondsLeft(deadline) > 0)
                continue;
            return systemError(ETIMEDOUT);
        }
        if (errno == EINTR)
            continue;
        return lastSystemError();
    }
}

// !(seconds > 0) also turns NaN into 0; the 1e7-second cap keeps the duration cast within the
// clock's range.
Clock::time_point deadlineAfter(double seconds) {
    if (!(seconds > 0))
        seconds = 0;
    if (seconds > 1e7)
        seconds = 1e7;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Reads exactly `size` bytes into out.
Result<> readExactly(int fd, char* out, size_t size, Clock::time_point deadline) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // End of stream: the text tells a close before any byte from one partway through.
        if (n == 0)
            return Failure(systemError(ECONNRESET),
                           done == 0 ? "connection closed" : "connection closed mid-frame");
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const auto error = waitFor(fd, POLLIN, deadline))
                return error;
            continue;
        }
        return lastSystemError();
    }
    return Result<>::done();
}

} // namespace

size_t encodedTextBound(std::string_view text) {
    size_t size = 2;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = validUtf8Length(text, i);
        if (n == 0) {
            size += 3;
            ++i;
        } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
                   c == '\t') {
            size += 2;
            ++i;
        } else if (c < 0x20) {
            size += 6;
            ++i;
        } else {
            size += n;
            i += n;
        }
    }
    return size;
}

// Backslash is doubled so it cannot start an escape; each byte not part of a valid UTF-8 sequence
// becomes \x and two lower-case hex digits (byte 0xFF gives \xff); valid sequences are copied
// unchanged.
std::string pathText(std::string_view path) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        const size_t length = validUtf8Length(path, i);
        if (length == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            ++i;
            continue;
        }
        out.append(path.substr(i, length));
        i += length;
    }
    return out;
}

// Reverses pathText: a doubled backslash is one backslash, \xHH is one byte, and any other
// backslash fails.
std::optional<std::string> pathBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        // Needs three characters after the backslash: 'x' and two digits.
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return std::nullopt;
        // Upper-case digits are refused below: pathText writes lower case.
        const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 3;
    }
    // Only what pathText writes: an escape of a byte that is UTF-8 after all (a character in
    // disguise) would give one path two texts.
    if (pathText(out) != text)
        return std::nullopt;
    return out;
}

// std::visit needs an overload for every alternative of HelperRequest, so a new request type
// without a name here does not compile.
std::string_view methodName(const HelperRequest& request) {
    struct Names {
        std::string_view operator()(const VersionRequest&) const { return "version"; }
        std::string_view operator()(const ScanRequest&) const { return "scan"; }
        std::string_view operator()(const SetSpotlightRequest&) const { return "setSpotlight"; }
        std::string_view operator()(const TerminateRequest&) const { return "terminate"; }
    };
    return std::visit(Names{}, request);
}

// The keys written here are exactly those decodeRequest demands for each method; version carries
// only "method".
std::string encodeRequest(const HelperRequest& request) {
    json message = {{"method", std::string(methodName(request))}};
    if (auto* scan = std::get_if<ScanRequest>(&request)) {
        message["mountPaths"] = pathTexts(scan->mountPaths);
    } else if (auto* indexing = std::get_if<SetSpotlightRequest>(&request)) {
        message["on"] = indexing->on;
        message["mountPath"] = pathText(indexing->mountPath);
    } else if (auto* terminate = std::get_if<TerminateRequest>(&request)) {
        message["pid"] = terminate->pid;
        message["startTime"] = terminate->startTime;
        message["startTicks"] = terminate->startTicks;
        message["signal"] = terminate->signal;
        message["mountPaths"] = pathTexts(terminate->mountPaths);
    }
    return dump(message);
}

// Size is checked before any parsing. On failure `value` stays empty and `error` says why.
Decoded<HelperRequest> decodeRequest(std::string_view body) {
    Decoded<HelperRequest> result;
    if (body.size() > maxRequestBytes) {
        result.error = "request larger than " + std::to_string(maxRequestBytes) + " bytes";
        return result;
    }
    auto message = parseObject(body, result.error);
    if (!message)
        return result;
    // Checked separately because stringAt would throw on an absent key.
    if (!message->contains("method")) {
        result.error = "missing key \"method\"";
        return result;
    }
    auto method = stringAt(*message, "method", result.error);
    if (!method)
        return result;
    // Every branch below sets this; the per-method key check always runs before any field is read.
    std::string& error = result.error;
    if (*method == "version") {
        if (hasExactKeys(*message, {"method"}, error))
            result.value = VersionRequest{};
    } else if (*method == "scan") {
        if (!hasExactKeys(*message, {"method", "mountPaths"}, error))
            return result;
        if (auto paths = pathListAt(*message, "mountPaths", error))
            result.value = ScanRequest{std::move(*paths)};
    } else if (*method == "setSpotlight") {
        if (!hasExactKeys(*message, {"method", "on", "mountPath"}, error))
            return result;
        auto on = boolAt(*message, "on", error);
        if (!on)
            return result;
        if (auto path = pathAt(*message, "mountPath", error))
            result.value = SetSpotlightRequest{*on, std::move(*path)};
    } else if (*method == "terminate") {
        if (!hasExactKeys(*message,
                          {"method", "pid", "startTime", "startTicks", "signal", "mountPaths"},
                          error))
            return result;
        auto pid = integerAt<int32_t>(*message, "pid", error);
        if (!pid)
            return result;
        auto startTime = integerAt<uint64_t>(*message, "startTime", error);
        if (!startTime)
            return result;
        auto startTicks = integerAt<uint64_t>(*message, "startTicks", error);
        if (!startTicks)
            return result;
        auto signal = integerAt<int32_t>(*message, "signal", error);
        if (!signal)
            return result;
        if (auto paths = pathListAt(*message, "mountPaths", error))
            result.value =
                TerminateRequest{*pid, *startTime, *signal, std::move(*paths), *startTicks};
    } else {
        error = "unknown method \"" + *method + "\"";
    }
    // A returned value never comes with an error text.
    if (result.value)
        result.error.clear();
    return result;
}

std::string encodeReply(const VersionReply& reply) {
    return dump({{"version", reply.version}});
}

// Copies and hands the copy to the rvalue overload, which empties only the copy's output.
std::string encodeReply(const ScanReply& reply) {
    return encodeReply(ScanReply(reply));
}

// Writes {"error":…,"output":…} itself. The reserve covers the 20 fixed bytes plus each text's
// bound, or 4 for null.
std::string encodeReply(ScanReply&& reply) {
    // Written here rather than by the JSON library: the text can be tens of megabytes, and this
    // way the message is made once, at its final size, beside the text it escapes.
    const auto bound = [](const std::optional<std::string>& text) {
        return text ? encodedTextBound(*text) : 4;
    };
    std::string out;
    out.reserve(22 + bound(reply.error) + bound(reply.output));
    const auto append = [&out](const std::optional<std::string>& text) {
        if (!text) {
            out += "null";
            return;
        }
        static constexpr char hex[] = "0123456789abcdef";
        out += '"';
        const std::string_view in = *text;
        for (size_t i = 0; i < in.size();) {
            const size_t n = validUtf8Length(in, i);
            const auto c = static_cast<unsigned char>(in[i]);
            if (n == 0) {
                // Unlike pathText, invalid bytes in reply texts are not kept; each becomes one
                // replacement character.
                out += "\xef\xbf\xbd"; // U+FFFD
                ++i;
                continue;
            }
            // Advanced before the switch, so the character's bytes are at i - n.
            i += n;
            switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
            }
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                // Multi-byte characters land here whole: their lead byte is at least 0xC0, so
                // neither the switch nor the control test catches them.
                out.append(in.substr(i - n, n));
            }
        }
        out += '"';
    };
    out += "{\"error\":";
    append(reply.error);
    out += ",\"output\":";
    append(reply.output);
    out += '}';
    // Frees the possibly huge output as soon as it is copied into the message.
    reply.output.reset();
    return out;
}

std::string encodeReply(const OkReply& reply) {
    return dump({{"ok", reply.ok}, {"message", reply.message}});
}

// Accepts only {"version": string}; any other key or type fails.
Decoded<VersionReply> decodeVersionReply(std::string_view body) {
    Decoded<VersionReply> result;
    auto message = parseObject(body, result.error);
    if (!message || !hasExactKeys(*message, {"version"}, result.error))
        return result;
    if (auto version = stringAt(*message, "version", result.error))
        result.value = VersionReply{std::move(*version)};
    return result;
}

// Both fields must be present; either may be null.
Decoded<ScanReply> decodeScanReply(std::string_view body) {
    Decoded<ScanReply> result;
    auto message = parseObject(body, result.error);
    if (!message || !hasExactKeys(*message, {"output", "error"}, result.error))
        return result;
    auto output = optionalStringAt(*message, "output", result.error);
    if (!output)
        return result;
    if (auto error = optionalStringAt(*message, "error", result.error))
        result.value = ScanReply{std::move(*output), std::move(*error)};
    return result;
}

// Both "ok" (boolean) and "message" (string) are required, and nothing else.
Decoded<OkReply> decodeOkReply(std::string_view body) {
    Decoded<OkReply> result;
    auto message = parseObject(body, result.error);
    if (!message || !hasExactKeys(*message, {"ok", "message"}, result.error))
        return result;
    auto ok = boolAt(*message, "ok", result.error);
    if (!ok)
        return result;
    if (auto text = stringAt(*message, "message", result.error))
        result.value = OkReply{*ok, std::move(*text)};
    return result;
}

// Returns a connected descriptor the caller must close; on failure UniqueFd closes it.
Result<int> connectTo(const std::string& socketPath, double timeoutSeconds) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is zeroed, so a path shorter than the field stays NUL-terminated; an embedded NUL
    // would cut the name.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path ||
        socketPath.find('\0') != std::string::npos)
        return Failure(systemError(EINVAL), "unusable socket path \"" + socketPath + "\"");
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return lastSystemError();
    const auto deadline = deadlineAfter(timeoutSeconds);
    const auto failedConnecting = [&](std::error_code error) {
        return Result<int>(Failure(error, "connecting to " + socketPath + ": " + error.message()));
    };
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd.release(); // the caller's from here on
        if (errno == EINTR)
            continue;
        // A full listen queue: try again until the deadline.
        if (errno == EAGAIN) {
            if (secondsLeft(deadline) <= 0)
                return Failure(systemError(ETIMEDOUT), "timed out connecting to " + socketPath);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The connection finishes in the background; once writable, SO_ERROR tells whether it
        // succeeded.
        if (errno == EINPROGRESS) {
            if (const auto error = waitFor(fd.get(), POLLOUT, deadline))
                return failedConnecting(error);
            int soError = 0;
            socklen_t length = sizeof soError;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0)
                return failedConnecting(soError ? systemError(soError) : lastSystemError());
            return fd.release(); // the caller's from here on
        }
        return failedConnecting(lastSystemError());
    }
}

// Big-endian length: 300 gives bytes 00 00 01 2C. Sizes above 32 bits would be truncated, which
// writeFrame refuses first.
std::string frameHeader(size_t bodySize) {
    const auto size = static_cast<uint32_t>(bodySize);
    return {static_cast<char>((size >> 24) & 0xff), static_cast<char>((size >> 16) & 0xff),
            static_cast<char>((size >> 8) & 0xff), static_cast<char>(size & 0xff)};
}

std::string frame(std::string_view body) {
    std::string out = frameHeader(body.size());
    out.append(body);
    return out;
}

// Header and body go out as one buffer under one deadline. MSG_NOSIGNAL makes a closed peer return
// EPIPE instead of raising SIGPIPE.
Result<> writeFrame(int fd, std::string_view body, double timeoutSeconds) {
    if (body.size() > std::numeric_limits<uint32_t>::max())
        return Failure(systemError(EMSGSIZE), "frame too large");
    const std::string bytes = frame(body);
    const auto deadline = deadlineAfter(timeoutSeconds);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const auto error = waitFor(fd, POLLOUT, deadline))
                return error;
            continue;
        }
        if (n < 0)
            return lastSystemError();
        // A send of zero bytes would loop forever, so it fails.
        return Failure(systemError(EIO), "nothing written");
    }
    return Result<>::done();
}

// Header and body share one deadline, so the whole frame must arrive within timeoutSeconds.
Result<std::string> readFrame(int fd, size_t maxBytes, double timeoutSeconds) {
    const auto deadline = deadlineAfter(timeoutSeconds);
    unsigned char header[4];
    if (auto read = readExactly(fd, reinterpret_cast<char*>(header), 4, deadline); !read)
        return read.error();
    const size_t size = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) |
                        (size_t{header[2]} << 8) | size_t{header[3]};
    // Checked before allocating, so a hostile length cannot make the reader allocate beyond
    // maxBytes.
    if (size > maxBytes)
        return Failure(systemError(EMSGSIZE), "frame of " + std::to_string(size) +
                                                  " bytes is larger than the limit of " +
                                                  std::to_string(maxBytes));
    std::string body(size, '\0');
    if (auto read = readExactly(fd, body.data(), size, deadline); !read)
        return read.error();
    return body;
}

} // namespace quorvel::HelperProtocol
