/*
 * Collects outgoing datagrams and sends them together. A batch opened on a thread is what
 * current() returns there, add copies each datagram into a fixed slot, and flush sends every
 * pending entry through one io_uring submission while the ring works. Entries the ring did not
 * take, and all entries once the batch is broken, go out one by one with a non-blocking send. Each
 * failed send is reported to its entry's callback in entry order, together with its bytes. Without
 * liburing, create returns null.
 */
#include "cirrolux/common/datagram_batch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if __has_include(<liburing.h>)
#include <liburing.h>
#define CIRROLUX_HAS_IO_URING 1
#endif

namespace cirrolux {

namespace {
// The batch current() returns on this thread. open sets it; close, a flush that breaks the batch
// and the destructor clear it, but only when it points at that batch.
thread_local DatagramBatch* open_batch = nullptr;

boost::system::error_code system_error(int e) { return {e, boost::system::system_category()}; }
}  // namespace

// Retries only on EINTR. Any other failure, a full socket buffer (EAGAIN) included, comes back as
// a system error code, and success comes back as an empty code.
boost::system::error_code send_datagram(int fd, std::span<const std::uint8_t> bytes) {
  while (::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return system_error(errno);
  }
  return {};
}

#ifdef CIRROLUX_HAS_IO_URING
// up records whether queue init succeeded, so the destructor tears down only a ring that was set
// up.
struct DatagramBatch::Ring {
  io_uring ring{};
  bool up = false;
  ~Ring() {
    if (up) io_uring_queue_exit(&ring);
  }
};

std::unique_ptr<DatagramBatch> DatagramBatch::create() {
  auto ring = std::make_unique<Ring>();
  // The ring has kCapacity entries, the most a batch holds, so flush asks for at most that many
  // submission entries.
  ring->up = io_uring_queue_init(kCapacity, &ring->ring, 0) == 0;
  if (!ring->up) return nullptr;
  return std::unique_ptr<DatagramBatch>(new DatagramBatch(std::move(ring)));
}
#else
struct DatagramBatch::Ring {};
std::unique_ptr<DatagramBatch> DatagramBatch::create() { return nullptr; }
#endif

// pending_ and failures_ never exceed kCapacity entries, so reserving them here keeps add and
// flush from growing them.
DatagramBatch::DatagramBatch(std::unique_ptr<Ring> ring) : ring_(std::move(ring)), data_(kCapacity * kMaxSize) {
  pending_.reserve(kCapacity);
  failures_.reserve(kCapacity);
}

DatagramBatch::~DatagramBatch() {
  if (open_batch == this) open_batch = nullptr;
}

DatagramBatch* DatagramBatch::current() { return open_batch; }

// A broken batch leaves current() null on this thread instead of registering itself.
void DatagramBatch::open() { open_batch = broken_ ? nullptr : this; }

void DatagramBatch::close() {
  flush();
  if (open_batch == this) open_batch = nullptr;
}

// Returns false and adds nothing for a datagram over kMaxSize. A full batch is flushed first, so
// the new entry takes slot pending_.size(). The bytes are copied, so the caller's buffer may
// change after the call.
bool DatagramBatch::add(int fd, std::span<const std::uint8_t> bytes, void* owner, Failed failed) {
  if (bytes.size() > kMaxSize) return false;
  if (pending_.size() == kCapacity) flush();
  std::memcpy(slot(pending_.size()).data(), bytes.data(), bytes.size());
  pending_.push_back(Entry{fd, static_cast<std::uint16_t>(bytes.size()), owner, failed});
  return true;
}

bool DatagramBatch::holds(const void* owner) const {
  return std::any_of(pending_.begin(), pending_.end(), [owner](const Entry& e) { return e.owner == owner; });
}

void DatagramBatch::flush() {
  if (pending_.empty()) return;
  std::size_t submitted = 0;
#ifdef CIRROLUX_HAS_IO_URING
  // Each SQE carries its entry index as user data, so a completion can name its entry.
  if (!broken_) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
      io_uring_prep_send(sqe, pending_[i].fd, slot(i).data(), pending_[i].size, MSG_DONTWAIT | MSG_NOSIGNAL);
      io_uring_sqe_set_data64(sqe, i);
    }
    const int n = io_uring_submit(&ring_->ring);
    // A negative submit result counts as nothing taken, so the fallback loop sends the whole
    // batch.
    submitted = n > 0 ? static_cast<std::size_t>(n) : 0;
    // What the ring did not take would go with a later submission, out of
    // order: the ring is not used again, and the rest goes out at once.
    if (submitted < pending_.size()) broken_ = true;
    // A datagram send completes within the submission; the wait is for
    // the rare one the kernel finished elsewhere.
    for (std::size_t got = 0; got < submitted;) {
      io_uring_cqe* cqe = nullptr;
      const int r = io_uring_wait_cqe(&ring_->ring, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) {
        broken_ = true;  // completions left in the ring would be misread later
        break;
      }
      // A negative res is a negated errno.
      if (cqe->res < 0) failures_.push_back(Failure{static_cast<std::size_t>(cqe->user_data), system_error(-cqe->res)});
      io_uring_cqe_seen(&ring_->ring, cqe);
      ++got;
    }
    // Completions can arrive in any order. Sorting restores entry order, and the fallback failures
    // appended below all have higher indices.
    std::sort(failures_.begin(), failures_.end(), [](const Failure& a, const Failure& b) { return a.entry < b.entry; });
  }
#endif
  // Sends from index submitted onward by plain send. That is every entry when the ring is absent
  // or broken, and otherwise those the ring did not take.
  for (std::size_t i = submitted; i < pending_.size(); ++i) {
    if (auto ec = send_datagram(pending_[i].fd, slot(i).first(pending_[i].size))) failures_.push_back({i, ec});
  }
  // Callbacks run before pending_ is cleared, so each slot still holds the failed datagram.
  for (const Failure& f : failures_) {
    const Entry& e = pending_[f.entry];
    e.failed(e.owner, f.ec, slot(f.entry).first(e.size));
  }
  failures_.clear();
  pending_.clear();
  if (broken_ && open_batch == this) open_batch = nullptr;
}

}  // namespace cirrolux
