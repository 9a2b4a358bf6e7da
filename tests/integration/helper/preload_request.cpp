// A library an ordinary user preloads into the real app (LD_PRELOAD): before the app's own code
// runs, it sends the request in QUORVEL_PRELOAD_REQUEST to the helper at QUORVEL_HELPER_SOCKET
// from inside the app's process, and prints "preload: " and the reply body (or "preload: none").
#include "Shared/UniqueFd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Loops because send may take only part of the data. It returns false on an error or a zero send,
// and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// recv returning 0 means the peer closed before size bytes came.
bool readAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Each frame is a 4-byte big-endian length followed by the body: a 300-byte body gets the header
// 00 00 01 2C. Any failure along the way leaves the reply "none".
std::string ask(const char* socketPath, const std::string& body) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size-1 bytes are copied, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    const quorvel::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection)
        return "none";
    const int fd = connection.get();
    // The 30 s receive timeout makes a silent helper fail the read instead of stalling the app
    // forever.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply = "none";
    const auto size = static_cast<uint32_t>(body.size());
    const unsigned char header[4] = {
        static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    unsigned char back[4];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        sendAll(fd, reinterpret_cast<const char*>(header), 4) &&
        sendAll(fd, body.data(), body.size()) && readAll(fd, reinterpret_cast<char*>(back), 4)) {
        const size_t length = (size_t{back[0]} << 24) | (size_t{back[1]} << 16) |
                              (size_t{back[2]} << 8) | size_t{back[3]};
        std::string text(length, '\0');
        // A reply length of 64 MiB or more is refused without reading the body.
        if (length < (64u << 20) && readAll(fd, text.data(), length))
            reply = text;
    }
    return reply;
}

// Runs when the library is loaded, before the app's main. It does nothing unless both variables
// are set.
__attribute__((constructor)) void sendRequest() {
    const char* socketPath = std::getenv("QUORVEL_HELPER_SOCKET");
    const char* request = std::getenv("QUORVEL_PRELOAD_REQUEST");
    if (!socketPath || !request)
        return;
    std::printf("preload: %s\n", ask(socketPath, request).c_str());
    std::fflush(stdout);
}

} // namespace
