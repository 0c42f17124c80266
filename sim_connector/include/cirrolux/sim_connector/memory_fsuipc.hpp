#pragma once
// An FSUIPC held in memory, for tests and benchmarks: a 64 KiB offset space
// that exchanges read from, with failures and a blocking exchange that the
// caller controls.
#include "cirrolux/sim_connector/fsuipc_client.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace cirrolux::sim_connector {

class MemoryFsuipcClient : public FsuipcClient, public std::enable_shared_from_this<MemoryFsuipcClient> {
 public:
  static std::shared_ptr<MemoryFsuipcClient> create() { return std::make_shared<MemoryFsuipcClient>(); }

  Result<FsuipcHandle, FsuipcError> connect() override;

  void write(std::uint16_t offset, std::span<const std::byte> bytes);
  // Stores `v` little-endian at `offset`.
  template <class T>
  void put(std::uint16_t offset, T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::array<std::byte, sizeof(T)> b;
    std::memcpy(b.data(), &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
    write(offset, b);
  }

  // Connect fails with this text while set.
  void set_connect_error(std::optional<std::string> text);
  // Every exchange fails with this text while set.
  void set_exchange_error(std::optional<std::string> text);
  // While held, exchanges wait (having counted themselves as started) until
  // released.
  void hold_exchanges(bool hold);

  int connects() const;
  int connect_attempts() const;
  int exchanges_started() const;
  int open_handles() const;
  // Offset and size of every read of the last exchange, in order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> last_reads() const;
  // Waits until at least `n` exchanges have started.
  bool wait_for_exchanges(int n, std::chrono::milliseconds timeout) const;

 private:
  friend class MemoryConnection;
  Status<FsuipcError> exchange(std::span<const FsuipcRead> reads);

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::byte> memory_ = std::vector<std::byte>(0x10000);
  std::optional<std::string> connect_error_;
  std::optional<std::string> exchange_error_;
  bool hold_ = false;
  int connects_ = 0;
  int connect_attempts_ = 0;
  int exchanges_ = 0;
  int open_ = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> last_reads_;
};

}  // namespace cirrolux::sim_connector
