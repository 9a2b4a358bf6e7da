/*
 * Sends udisks requests (unmount, power off, eject, delete a loop device) over D-Bus through
 * libsystemd, which is loaded on first use. Each request opens its own bus, resolves /dev/<device>
 * to udisks' block object with the Manager's ResolveDevice and, for drive requests, follows that
 * block's Drive property to the drive object. It then calls the member with an a{sv} options
 * dictionary and waits up to a timeout. Buses, messages and errors are held in owners that release
 * them on every return path. Failures become a Failure carrying udisks' error, "unavailable" when
 * nothing answers, or the errno.
 */
#include "Platform/LinuxUdisks.h"

#include "Shared/DiskNames.h"
#include "Shared/LazyLibrary.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <systemd/sd-bus.h>

namespace quorvel {

namespace {

// libsystemd, loaded on the first request: most runs never need udisks (root ejects by itself),
// and loading it with what it links would cost every start of the program a millisecond or more.
// The functions it uses, listed once for both the table and its loading.
#define QUORVEL_SD_BUS_FUNCTIONS(X)                                                                \
    X(sd_bus_call)                                                                                 \
    X(sd_bus_error_free)                                                                           \
    X(sd_bus_error_is_set)                                                                         \
    X(sd_bus_flush_close_unref)                                                                    \
    X(sd_bus_get_property)                                                                         \
    X(sd_bus_message_append)                                                                       \
    X(sd_bus_message_close_container)                                                              \
    X(sd_bus_message_new_method_call)                                                              \
    X(sd_bus_message_open_container)                                                               \
    X(sd_bus_message_read)                                                                         \
    X(sd_bus_message_read_strv)                                                                    \
    X(sd_bus_message_set_allow_interactive_authorization)                                          \
    X(sd_bus_message_unref)                                                                        \
    X(sd_bus_new)                                                                                  \
    X(sd_bus_open_system)                                                                          \
    X(sd_bus_set_address)                                                                          \
    X(sd_bus_set_bus_client)                                                                       \
    X(sd_bus_start)

// Expands each listed function name into the table type SdBus, so the names are written once for
// both the pointers and their loading.
QUORVEL_LAZY_TABLE(SdBus, QUORVEL_SD_BUS_FUNCTIONS);
#undef QUORVEL_SD_BUS_FUNCTIONS

// openBus checks `loaded` before anything else touches the table, and every later step only runs
// once openBus has succeeded.
const SdBus& lib() {
    return lazyLibrary<SdBus>({"libsystemd.so.0"});
}

constexpr const char* service = "org.freedesktop.UDisks2";
constexpr const char* managerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* managerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* blockInterface = "org.freedesktop.UDisks2.Block";

// The bus owner flushes queued output before it closes and drops its reference, so a message still
// waiting is sent first.
struct BusCloser {
    void operator()(sd_bus* bus) const { lib().sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { lib().sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// SD_BUS_ERROR_NULL leaves the error unset until a failing call fills it; the destructor frees the
// name and message that call allocated.
struct Error {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Error() { lib().sd_bus_error_free(&error); }
};

// The connection itself failed or went away: nothing on the other end to answer.
bool isConnectionError(int error) {
    // sd-bus returns negative errno values; callers negate them before asking, so -ECONNREFUSED is
    // tested as ECONNREFUSED.
    return error == ENOENT || error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET ||
           error == EPIPE || error == ESHUTDOWN;
}

// The failure of a call: udisks' or the bus's error when one was sent, else the errno.
Failure failureOf(int result, const sd_bus_error& error) {
    // udisks' own error is checked first because a call that got an error reply also returns
    // negative; only without one does the errno decide, e.g. r = -EPIPE gives "unavailable".
    if (lib().sd_bus_error_is_set(&error))
        return Udisks::failure(error.name, error.message ? error.message : "");
    if (isConnectionError(-result))
        return Failure(UdisksError::unavailable,
                       "The system bus isn't answering (" + systemError(-result).message() + ").");
    return Failure(systemError(-result));
}

// For example, timeout 30.0 gives 30 000 000 µs and promptTimeout 300.0 gives 300 000 000 µs.
uint64_t microseconds(double seconds) {
    return static_cast<uint64_t>(seconds * 1e6);
}

Result<Bus> openBus(const std::optional<std::string>& address) {
    if (!lib().loaded)
        return Failure(UdisksError::unavailable,
                       "libsystemd, which reaches the system bus, isn't installed.");
    sd_bus* raw = nullptr;
    int r = 0;
    // With an explicit address, the bus is built step by step as a client; each step runs only
    // while the previous ones succeeded.
    if (address) {
        r = lib().sd_bus_new(&raw);
        if (r >= 0)
            r = lib().sd_bus_set_address(raw, address->c_str());
        if (r >= 0)
            r = lib().sd_bus_set_bus_client(raw, 1);
        if (r >= 0)
            r = lib().sd_bus_start(raw);
    } else {
        r = lib().sd_bus_open_system(&raw);
    }
    // Wrapped before r is checked, so a bus that sd_bus_new made but a later step failed on is
    // still closed.
    Bus bus(raw);
    if (r < 0)
        return Failure(UdisksError::unavailable,
                       "The system bus isn't running (" + systemError(-r).message() + ").");
    return Result<Bus>(std::move(bus));
}

// The options every request takes: force, and whether the system may ask for a password.
int appendOptions(sd_bus_message* message, bool force, bool mayPrompt) {
    // Always sends a dictionary, empty when force is false and prompting is allowed; force=true
    // with mayPrompt=false gives two entries.
    int r = lib().sd_bus_message_open_container(message, 'a', "{sv}");
    if (r >= 0 && force)
        r = lib().sd_bus_message_append(message, "{sv}", "force", "b", 1);
    if (r >= 0 && !mayPrompt)
        r = lib().sd_bus_message_append(message, "{sv}", "auth.no_user_interaction", "b", 1);
    if (r >= 0)
        r = lib().sd_bus_message_close_container(message);
    return r;
}

// The object path udisks gives the block device, or its answer why not.
Result<std::string> blockObject(sd_bus* bus, const std::string& device) {
    sd_bus_message* raw = nullptr;
    // ResolveDevice takes a device spec and an options dictionary, both a{sv}: the spec holds the
    // single entry path=/dev/<device>, and the options are empty (count 0).
    int r = lib().sd_bus_message_new_method_call(bus, &raw, service, managerPath, managerInterface,
                                                 "ResolveDevice");
    Message call(raw);
    const std::string node = "/dev/" + device;
    if (r >= 0)
        r = lib().sd_bus_message_append(call.get(), "a{sv}", 1, "path", "s", node.c_str());
    if (r >= 0)
        r = lib().sd_bus_message_append(call.get(), "a{sv}", 0);
    Error error;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0)
        r = lib().sd_bus_call(bus, call.get(), microseconds(LinuxUdisks::timeout), &error.error,
                              &rawReply);
    // Owning the reply before checking r means a reply is released even when the call failed.
    Message reply(rawReply);
    if (r < 0)
        return failureOf(r, error.error);
    // read_strv allocates the array and each string; all are freed here and only the first object
    // path is kept.
    char** paths = nullptr;
    r = lib().sd_bus_message_read_strv(reply.get(), &paths);
    std::string first = paths && paths[0] ? paths[0] : "";
    for (char** p = paths; p && *p; ++p)
        std::free(*p);
    std::free(paths);
    // No object path, or a reply that could not be read, counts as udisks not knowing the device.
    if (r < 0 || first.empty())
        return Failure(UdisksError::failed, "udisks doesn't know " + node + ".");
    return first;
}

// The drive object of a block device ("/" when it belongs to none).
Result<std::string> driveObject(sd_bus* bus, const std::string& block) {
    Error error;
    sd_bus_message* raw = nullptr;
    int r = lib().sd_bus_get_property(bus, service, block.c_str(), blockInterface, "Drive",
                                      &error.error, &raw, "o");
    Message reply(raw);
    if (r < 0)
        return failureOf(r, error.error);
    const char* path = nullptr;
    r = lib().sd_bus_message_read(reply.get(), "o", &path);
    // A read that succeeded without a path is reported as a malformed message (-EBADMSG).
    if (r < 0 || !path)
        return failureOf(r < 0 ? r : -EBADMSG, error.error);
    return std::string(path);
}

} // namespace

Result<> LinuxUdisks::call(const std::string& device, Target target, const char* interface,
                           const char* member, bool force, bool mayPrompt) const {
    // Refuses anything that is not a kernel device name before it is spliced into "/dev/" +
    // device.
    if (!isKernelName(device))
        return Failure(systemError(EINVAL), "Not a device name: " + device);
    auto bus = openBus(address_);
    if (!bus)
        return bus.error();

    auto resolved = blockObject(bus->get(), device);
    if (!resolved)
        return resolved.error();
    std::string path = *resolved;
    if (target == Target::drive) {
        auto drive = driveObject(bus->get(), path);
        if (!drive)
            return drive.error();
        path = *drive;
        // udisks answers "/" for a block device with no drive, for example a loop device, so there
        // is nothing to power off or eject.
        if (path == "/")
            return Failure(UdisksError::failed, "udisks knows no drive of /dev/" + device + ".");
    }

    sd_bus_message* raw = nullptr;
    int r = lib().sd_bus_message_new_method_call(bus->get(), &raw, service, path.c_str(), interface,
                                                 member);
    Message message(raw);
    // The interactive-authorization flag and the auth.no_user_interaction option both follow
    // mayPrompt, so a request that must not prompt says so in both places.
    if (r >= 0)
        r = lib().sd_bus_message_set_allow_interactive_authorization(message.get(), mayPrompt);
    if (r >= 0)
        r = appendOptions(message.get(), force, mayPrompt);
    Error error;
    sd_bus_message* rawReply = nullptr;
    // A request that may prompt waits promptTimeout so the person can type a password; otherwise
    // timeout.
    if (r >= 0)
        r = lib().sd_bus_call(bus->get(), message.get(),
                              microseconds(mayPrompt ? promptTimeout : timeout), &error.error,
                              &rawReply);
    // Only success matters, so the reply's contents are never read; it is held just so it is
    // released.
    Message reply(rawReply);
    if (r < 0)
        return failureOf(r, error.error);
    return Result<>::done();
}

// Unmount and loop Delete act on the block device itself; PowerOff and Eject below act on its
// drive.
Result<> LinuxUdisks::unmount(const std::string& device, bool force, bool mayPrompt) {
    return call(device, Target::block, "org.freedesktop.UDisks2.Filesystem", "Unmount", force,
                mayPrompt);
}

Result<> LinuxUdisks::powerOff(const std::string& disk, bool mayPrompt) {
    return call(disk, Target::drive, "org.freedesktop.UDisks2.Drive", "PowerOff", false, mayPrompt);
}

Result<> LinuxUdisks::ejectMedium(const std::string& disk, bool mayPrompt) {
    return call(disk, Target::drive, "org.freedesktop.UDisks2.Drive", "Eject", false, mayPrompt);
}

Result<> LinuxUdisks::deleteLoop(const std::string& disk, bool mayPrompt) {
    return call(disk, Target::block, "org.freedesktop.UDisks2.Loop", "Delete", false, mayPrompt);
}

} // namespace quorvel
