#include "cirrolux/common/log_writer.hpp"

#include "cirrolux/common/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace cirrolux::log {

namespace {

std::int64_t utc_day(TimePoint t) { return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count(); }

void report(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

// ---- daily file ----

std::string DailyFileSink::file_name(std::string_view prefix, TimePoint t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

Result<std::unique_ptr<DailyFileSink>, std::string> DailyFileSink::open(std::filesystem::path folder,
                                                                        std::string prefix, TimePoint now) {
  std::unique_ptr<DailyFileSink> s(new DailyFileSink(std::move(folder), std::move(prefix)));
  std::string error;
  if (!s->open_day(utc_day(now), &error)) return Err(std::move(error));
  return s;
}

DailyFileSink::~DailyFileSink() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DailyFileSink::current_path() const {
  return folder_ / file_name(prefix_, TimePoint(std::chrono::days(day_)));
}

bool DailyFileSink::open_day(std::int64_t day, std::string* error) {
  auto path = folder_ / file_name(prefix_, TimePoint(std::chrono::days(day)));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    if (error) {
      *error = text::os_error_text(e);
    } else if (reported_day_ != day) {
      report(fmt::format("could not open log file {}: {}\n", path.string(), text::os_error_text(e)));
      reported_day_ = day;
    }
    failed_day_ = day;
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  return true;
}

void DailyFileSink::write(std::string_view line, TimePoint t) {
  auto day = utc_day(t);
  // Only forward: a line from a late thread that still carries yesterday's
  // time goes on into today's file. When the new day's file cannot be opened,
  // lines keep going to the open one and the next batch tries again.
  if (day > day_ && failed_day_ != day) {
    flush();
    open_day(day, nullptr);
  }
  buffer_.append(line);
}

void DailyFileSink::flush() {
  std::size_t done = 0;
  while (fd_ >= 0 && done < buffer_.size()) {
    auto n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Disk full or gone: these lines are lost; said once per file.
      if (write_failed_day_ != day_) {
        report(fmt::format("could not write log file {}: {}\n", current_path().string(),
                           std::system_category().message(e)));
        write_failed_day_ = day_;
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  failed_day_ = -1;
}

// ---- writer thread ----

struct NonBlockingWriter::State {
  struct Item {
    std::string line;
    TimePoint time;
  };
  std::unique_ptr<LineSink> sink;
  std::size_t capacity = 0;
  std::chrono::milliseconds flush_timeout{};
  std::mutex m;
  std::condition_variable wake;  // to the writer: lines queued or stop
  std::condition_variable done_cv;
  std::deque<Item> queue;
  bool stopping = false;
  bool done = false;
  std::uint64_t dropped = 0;
  std::thread thread;

  void run() {
    std::deque<Item> batch;
    for (;;) {
      bool stop;
      {
        std::unique_lock l(m);
        wake.wait(l, [&] { return !queue.empty() || stopping; });
        batch.swap(queue);
        stop = stopping;
      }
      for (auto& item : batch) sink->write(item.line, item.time);
      sink->flush();
      batch.clear();
      // Nothing is queued after a stop request, so this batch was the last.
      if (stop) break;
    }
    sink.reset();  // closes the file on this thread
    std::lock_guard g(m);
    done = true;
    done_cv.notify_all();
  }
};

std::pair<std::shared_ptr<NonBlockingWriter>, WriterGuard> NonBlockingWriter::start(
    std::unique_ptr<LineSink> sink, std::size_t capacity, std::chrono::milliseconds flush_timeout) {
  auto st = std::make_shared<State>();
  st->sink = std::move(sink);
  st->capacity = capacity;
  st->flush_timeout = flush_timeout;
  // The thread keeps the state alive in case the guard gives up waiting.
  st->thread = std::thread([st] {
    pthread_setname_np(pthread_self(), "log-writer");
    st->run();
  });
  return {std::shared_ptr<NonBlockingWriter>(new NonBlockingWriter(st)), WriterGuard(st)};
}

bool NonBlockingWriter::try_write(std::string line, TimePoint t) {
  {
    std::lock_guard g(st_->m);
    if (st_->stopping || st_->queue.size() >= st_->capacity) {
      ++st_->dropped;
      return false;
    }
    st_->queue.push_back(State::Item{std::move(line), t});
  }
  st_->wake.notify_one();
  return true;
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard g(st_->m);
  return st_->dropped;
}

bool WriterGuard::release() {
  if (!st_) return true;
  auto st = std::move(st_);
  bool finished;
  {
    std::unique_lock l(st->m);
    st->stopping = true;
    st->wake.notify_one();
    finished = st->done_cv.wait_for(l, st->flush_timeout, [&] { return st->done; });
  }
  // A writer stuck on the disk is left to end with the process.
  if (finished)
    st->thread.join();
  else
    st->thread.detach();
  return finished;
}

}  // namespace cirrolux::log
