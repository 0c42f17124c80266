#pragma once
// Test support: runs a task on a runtime and waits for its result.
#include "cirrolux/common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace cirrolux::testing {

// The promise is shared with the completion, so a task that finishes after
// the wait has given up finds it still there.
template <class T>
T run(Runtime& rt, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), [p](std::exception_ptr e, T v) {
    if (e)
      p->set_exception(e);
    else
      p->set_value(std::move(v));
  });
  if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

}  // namespace cirrolux::testing
