#pragma once
// The log file output: a daily file named by the UTC date, fed by one
// background thread through a bounded queue that drops new lines when full,
// so a thread that logs never waits on the disk.
#include "cirrolux/common/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace cirrolux::log {

using TimePoint = std::chrono::system_clock::time_point;

// Where the writer thread puts lines; used from that thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `t` is the time the line was logged.
  virtual void write(std::string_view line, TimePoint t) = 0;
  // After each batch of lines.
  virtual void flush() {}
};

// Appends to "<prefix>.YYYY-MM-DD" in `folder`; a line logged on a later UTC
// day than the open file's opens that day's file.
class DailyFileSink final : public LineSink {
 public:
  // Opens the file for `now`, so a file that cannot be opened shows at once.
  // The error is the system's text.
  static Result<std::unique_ptr<DailyFileSink>, std::string> open(std::filesystem::path folder, std::string prefix,
                                                                  TimePoint now = std::chrono::system_clock::now());
  ~DailyFileSink() override;

  static std::string file_name(std::string_view prefix, TimePoint t);
  std::filesystem::path current_path() const;

  void write(std::string_view line, TimePoint t) override;
  void flush() override;

 private:
  DailyFileSink(std::filesystem::path folder, std::string prefix)
      : folder_(std::move(folder)), prefix_(std::move(prefix)) {}
  bool open_day(std::int64_t day, std::string* error);

  std::filesystem::path folder_;
  std::string prefix_;
  int fd_ = -1;
  std::int64_t day_ = 0;            // UTC day number of the open file
  std::int64_t failed_day_ = -1;    // not retried before the next batch
  std::int64_t reported_day_ = -1;  // open failure reported on stderr once
  std::int64_t write_failed_day_ = -1;
  std::string buffer_;
};

class WriterGuard;

class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;
  static constexpr std::chrono::milliseconds kDefaultFlushTimeout{100};

  // Starts the writer thread; the guard's release writes out what is queued.
  static std::pair<std::shared_ptr<NonBlockingWriter>, WriterGuard> start(
      std::unique_ptr<LineSink> sink, std::size_t capacity = kDefaultCapacity,
      std::chrono::milliseconds flush_timeout = kDefaultFlushTimeout);

  // Queues a line; false when it was dropped (queue full or writer stopped).
  bool try_write(std::string line, TimePoint t);
  std::uint64_t dropped() const;

  struct State;

 private:
  explicit NonBlockingWriter(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Held by the program until it ends; releasing it writes out the queued lines
// and waits a bounded time for the writer thread.
class WriterGuard {
 public:
  WriterGuard() = default;
  WriterGuard(WriterGuard&& o) noexcept : st_(std::move(o.st_)) {}
  WriterGuard& operator=(WriterGuard&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  // True when the writer finished in time.
  bool release();

 private:
  friend class NonBlockingWriter;
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter::State> st) : st_(std::move(st)) {}
  std::shared_ptr<NonBlockingWriter::State> st_;
};

}  // namespace cirrolux::log
