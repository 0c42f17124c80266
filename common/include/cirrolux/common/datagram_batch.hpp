#pragma once
// Datagrams that the ticks of one wake-up send, handed to the kernel at its
// end in one system call (io_uring) instead of one call each: a call costs
// more than the send it carries, and the periodic senders make tens of
// thousands a second. A batch belongs to one thread; where the system has
// no io_uring there is none, and a send goes out at once.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cirrolux {

// Sends `bytes` on the connected socket `fd` at once, never waiting: a full
// socket buffer is would_block.
boost::system::error_code send_datagram(int fd, std::span<const std::uint8_t> bytes);

class DatagramBatch {
 public:
  // Called at the flush for a send that failed, with its error and bytes.
  using Failed = void (*)(void* owner, const boost::system::error_code& ec, std::span<const std::uint8_t> bytes);
  static constexpr std::size_t kCapacity = 256;  // datagrams a flush takes at most
  static constexpr std::size_t kMaxSize = 256;   // bytes a batched datagram holds at most

  // Null where io_uring is missing or refused.
  static std::unique_ptr<DatagramBatch> create();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // The batch open on this thread, or null: sends go out at once then.
  static DatagramBatch* current();
  // Opens the batch on this thread, until close(), which flushes it.
  void open();
  void close();

  // Takes a copy of `bytes` to send on the connected socket `fd` (no wait:
  // a full buffer fails the send with would_block). False when the
  // datagram is too large to take: send it at once. The owner must hold
  // none in the batch yet (holds(); flush() first), or its two could leave
  // out of order, or the second after the first failed.
  bool add(int fd, std::span<const std::uint8_t> bytes, void* owner, Failed failed);
  bool holds(const void* owner) const;
  // Sends what was added, then reports each failure. A failure's report
  // may not add to this batch.
  void flush();

 private:
  struct Ring;
  struct Entry {
    int fd;
    std::uint16_t size;
    void* owner;
    Failed failed;
  };
  explicit DatagramBatch(std::unique_ptr<Ring> ring);
  std::span<std::uint8_t> slot(std::size_t i) { return {data_.data() + i * kMaxSize, kMaxSize}; }

  std::unique_ptr<Ring> ring_;
  std::vector<Entry> pending_;
  std::vector<std::uint8_t> data_;
  struct Failure {
    std::size_t entry;
    boost::system::error_code ec;
  };
  std::vector<Failure> failures_;
  bool broken_ = false;  // the ring refused a submission: no more batches
};

}  // namespace cirrolux
