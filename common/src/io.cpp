/*
 * Deadline hands out a child of the caller's token, and its timer cancels that child on expiry.
 * expired is set only when the token was not already cancelled; a failed or cancelled wait does
 * nothing.
 */
#include "cirrolux/common/io.hpp"

namespace cirrolux {

Deadline::Deadline(const Executor& ex, const CancellationToken& parent, std::chrono::steady_clock::duration timeout)
    : token_(parent.child()), expired_(std::make_shared<bool>(false)), timer_(ex, timeout) {
  timer_.async_wait([token = token_, expired = expired_](const boost::system::error_code& ec) {
    if (ec) return;
    *expired = !token.is_cancelled();
    token.cancel();
  });
}

}  // namespace cirrolux
