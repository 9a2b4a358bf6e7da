#pragma once

#include <string_view>

namespace quorvel {

// The words of user-visible texts that name parts of the desktop, kept in one place so every
// window says them the same way. These are the ones the model's own sentences say; the windows'
// other words and sentences are in App/UI/PlatformTerms.h.
using PlatformTerm = std::string_view;

namespace PlatformTerms {

inline constexpr PlatformTerm systemHelper = "system helper";
inline constexpr PlatformTerm systemHelpers = "system helpers";
// The desktop's file indexer.
inline constexpr PlatformTerm indexer = "Tracker";

} // namespace PlatformTerms

} // namespace quorvel
