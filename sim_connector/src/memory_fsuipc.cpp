/*
 * An in-memory FsuipcClient that serves reads from a byte array, with setters that inject connect
 * or exchange errors. All counters and state sit under the one mutex m_. The condition variable
 * cv_ is notified on each connect attempt, exchange start and hold change, so waiters such as
 * wait_for_exchanges can block until a count is reached. Each handle from connect is a
 * MemoryConnection that sends its reads back to the client and lowers the open-handle count when
 * destroyed.
 */
#include "cirrolux/sim_connector/memory_fsuipc.hpp"

namespace cirrolux::sim_connector {

class MemoryConnection : public FsuipcConnection {
 public:
  // Holding the client by shared_ptr keeps it alive as long as any handle exists.
  explicit MemoryConnection(std::shared_ptr<MemoryFsuipcClient> c) : client_(std::move(c)) {}
  ~MemoryConnection() override {
    // open_ drops only here, when the handle is destroyed, not when an exchange fails.
    std::lock_guard g(client_->m_);
    --client_->open_;
  }
  Status<FsuipcError> process(std::span<const FsuipcRead> reads) override { return client_->exchange(reads); }

 private:
  std::shared_ptr<MemoryFsuipcClient> client_;
};

Result<FsuipcHandle, FsuipcError> MemoryFsuipcClient::connect() {
  std::lock_guard g(m_);
  ++connect_attempts_;
  // Waiters are woken even when the attempt then fails, so attempts can be counted while a connect
  // error is injected.
  cv_.notify_all();
  if (connect_error_) return Err{FsuipcError{*connect_error_}};
  ++connects_;
  ++open_;
  // shared_from_this requires that the client itself is owned by a shared_ptr.
  return FsuipcHandle(std::make_unique<MemoryConnection>(shared_from_this()));
}

Status<FsuipcError> MemoryFsuipcClient::exchange(std::span<const FsuipcRead> reads) {
  std::unique_lock g(m_);
  ++exchanges_;
  cv_.notify_all();
  // exchanges_ rises before this wait, so a held exchange already counts as started while its
  // reads stay blocked until hold_exchanges(false).
  cv_.wait(g, [&] { return !hold_; });
  last_reads_.clear();
  // The requested offsets and sizes are recorded even when an injected error then fails the
  // exchange.
  for (auto& r : reads) last_reads_.emplace_back(r.offset, r.size);
  if (exchange_error_) return Err{FsuipcError{*exchange_error_}};
  for (auto& r : reads) std::memcpy(r.dest, memory_.data() + r.offset, r.size);
  return Ok{};
}

void MemoryFsuipcClient::write(std::uint16_t offset, std::span<const std::byte> bytes) {
  std::lock_guard g(m_);
  // Bytes that would run past the end of memory_ are dropped.
  std::size_t n = std::min(bytes.size(), memory_.size() - offset);
  std::memcpy(memory_.data() + offset, bytes.data(), n);
}

void MemoryFsuipcClient::set_connect_error(std::optional<std::string> text) {
  std::lock_guard g(m_);
  connect_error_ = std::move(text);
}

void MemoryFsuipcClient::set_exchange_error(std::optional<std::string> text) {
  std::lock_guard g(m_);
  exchange_error_ = std::move(text);
}

void MemoryFsuipcClient::hold_exchanges(bool hold) {
  std::lock_guard g(m_);
  hold_ = hold;
  cv_.notify_all();
}

int MemoryFsuipcClient::connects() const {
  std::lock_guard g(m_);
  return connects_;
}
int MemoryFsuipcClient::connect_attempts() const {
  std::lock_guard g(m_);
  return connect_attempts_;
}
int MemoryFsuipcClient::exchanges_started() const {
  std::lock_guard g(m_);
  return exchanges_;
}
int MemoryFsuipcClient::open_handles() const {
  std::lock_guard g(m_);
  return open_;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> MemoryFsuipcClient::last_reads() const {
  std::lock_guard g(m_);
  return last_reads_;
}

bool MemoryFsuipcClient::wait_for_exchanges(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(m_);
  return cv_.wait_for(g, timeout, [&] { return exchanges_ >= n; });
}

}  // namespace cirrolux::sim_connector
