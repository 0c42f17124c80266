#pragma once
// Text that a peer controls (a device, a simulator, a local process on a
// simulator port) goes into log lines cut to a bounded size: a peer must not
// fill the memory of the log history or the disk with its own bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace cirrolux::log {

inline constexpr std::size_t kPeerTextLimit = 512;

// `text` when it has at most kPeerTextLimit bytes; otherwise its first
// kPeerTextLimit bytes or fewer, cut where a UTF-8 character starts, and "…".
std::string peer_text(std::string_view text);

}  // namespace cirrolux::log
