#pragma once
// A fake X-Plane web API on 127.0.0.1 (port chosen by the system): dataref
// lookups over HTTP and the websocket on /api/v3, scripted by the test.
#include "cirrolux/common/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cirrolux::xplane::testing {

struct LookupReply {
  enum class Mode { Normal, Silent, EndlessBody, CloseAtOnce };
  Mode mode = Mode::Normal;
  unsigned status = 200;
  std::string body;
};

class FakeXPlane {
 public:
  FakeXPlane();
  ~FakeXPlane();

  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Lookups: the default answers each followed name with the id 100 + its
  // place in the lookup order.
  using LookupHandler = std::function<LookupReply(const std::string& name)>;
  void on_lookup(LookupHandler h);
  static LookupReply dataref_reply(std::uint64_t id, const std::string& name);
  static LookupHandler default_lookup();

  // Answer the upgrade with a plain 200 instead of 101.
  void refuse_upgrade(bool refuse);
  // Push updates without end in every session.
  void stream_updates(bool on);
  // Sessions opened from now on read the raw connection after the
  // subscription, so a close frame gets no websocket answer and the fake
  // keeps TCP open until the client ends it.
  void hold_connection_after_close(bool on);

  std::vector<std::string> lookup_targets() const;
  std::vector<std::string> subscriptions() const;  // the first text of each session
  std::vector<std::string> pongs() const;
  std::size_t sessions() const;  // websocket sessions accepted
  // Of a held session: the bytes the client sent after the subscription, and
  // whether it has ended the connection.
  std::string held_bytes() const;
  bool held_connection_ended() const;

  // Waits (up to 5 s) for a condition on the recorded state.
  bool wait_for_session(std::size_t n) const;

  // Actions on the current websocket session; each returns once done.
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void send_ping(const std::string& payload);
  void send_pong(const std::string& payload);
  void close();  // a close frame
  // A close frame written straight to the connection of a held session.
  void close_keeping_connection();
  void reset();  // a TCP reset

  struct State;

 private:
  void act(int kind, std::string payload);
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace cirrolux::xplane::testing
