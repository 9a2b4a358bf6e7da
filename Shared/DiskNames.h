#pragma once

#include <algorithm>
#include <string_view>

namespace quorvel {

// A kernel block-device name ("sdb1", "loop3") that came from outside stays one path component
// when it is put into a sysfs or /dev path.
inline bool isKernelName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos &&
           name.find('\0') == name.npos;
}

// "loop" followed by one or more digits: a loop device.
inline bool isLoopName(std::string_view name) {
    return name.size() > 4 && name.substr(0, 4) == "loop" &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace quorvel
