#pragma once
// The published state of the device listener and the discovery broadcaster.
#include <string>

namespace cirrolux::device {

struct TaskStatus {
  enum class Kind { Stopped, Starting, Running, Stopping, Error };
  Kind kind = Kind::Stopped;
  std::string error;  // the error's text form, for Error only

  static TaskStatus stopped() { return {Kind::Stopped, {}}; }
  static TaskStatus starting() { return {Kind::Starting, {}}; }
  static TaskStatus running() { return {Kind::Running, {}}; }
  static TaskStatus stopping() { return {Kind::Stopping, {}}; }
  static TaskStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }

  bool is(Kind k) const { return kind == k; }
  // Stopped, Starting, Running, Stopping or Error("text")
  std::string debug_string() const;
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

}  // namespace cirrolux::device
