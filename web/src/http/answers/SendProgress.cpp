/*
 * Works out from the socket's send queue how far its peer has got.
 */
#include "SendProgress.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace halvern::relay::web {

bool SendProgress::PeerTook(int fd) noexcept {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    if (written_ > taken_) taken_ = written_;
    return false;
  }
  const auto waiting = static_cast<std::uint64_t>(queued);
  const auto taken = written_ > waiting ? written_ - waiting : 0;
  // After a failed look set taken_ to 1000, 700 acknowledged is no progress.
  if (taken <= taken_) return false;
  taken_ = taken;
  return true;
}

}  // namespace halvern::relay::web
