// A wake-up's batch of datagrams, with real sockets on loopback.
#include "cirrolux/common/datagram_batch.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace cirrolux;

namespace {

// Port 0 lets the kernel pick any free port at bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A receiver on a port of its own, and senders connected to it.
struct Link {
  int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<int> senders;
  sockaddr_in at = loopback(0);

  // Binding to port 0 and then reading the name back leaves the chosen port in at, which every
  // sender connects to.
  explicit Link(std::size_t n) {
    socklen_t len = sizeof at;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &len);
    for (std::size_t i = 0; i < n; ++i) senders.push_back(connected_to(at));
  }
  ~Link() {
    ::close(receiver);
    for (int s : senders) ::close(s);
  }
  static int connected_to(const sockaddr_in& to) {
    // Senders are nonblocking and connected, so each datagram goes only to the receiver, and an
    // error for that destination can surface on a later send.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return s;
  }
  // What arrived, in order, until 200 ms pass without a datagram.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    pollfd p{receiver, POLLIN, 0};
    char buf[512];
    // Stops after a poll that waits 200 ms with nothing to read, or on a receive error. buf holds
    // 512 bytes, so a longer datagram would be cut.
    while (::poll(&p, 1, 200) == 1) {
      const auto n = ::recv(receiver, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Reports {
  struct Report {
    void* owner;
    int error;
    std::string bytes;
  };
  std::vector<Report> got;
  // Matches the failure callback that add takes. owner is the pointer given to add, cast back to
  // the Reports, and each failure is stored with its error value and a copy of its bytes.
  static void failed(void* owner, const boost::system::error_code& ec, std::span<const std::uint8_t> b) {
    auto* self = static_cast<Reports*>(owner);
    self->got.push_back({owner, ec.value(), std::string(b.begin(), b.end())});
  }
};

// create returns null where a batch cannot be made, and the test then skips rather than fails.
#define BATCH_OR_SKIP(name)            \
  auto name = DatagramBatch::create(); \
  if (!name) GTEST_SKIP() << "no io_uring here: every datagram goes on its own"

TEST(DatagramBatch, WhatWasAddedLeavesInOrderAtTheFlushAndOnlyWhileOpen) {
  BATCH_OR_SKIP(batch);
  Link link(3);
  Reports reports;
  // current() points at the batch only between open and close.
  EXPECT_EQ(DatagramBatch::current(), nullptr);
  batch->open();
  EXPECT_EQ(DatagramBatch::current(), batch.get());
  const std::string words[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(batch->add(link.senders[i], bytes(words[i]), &reports, &Reports::failed));
  EXPECT_TRUE(batch->holds(&reports));
  // add only queues the datagrams, and nothing reaches the sockets until close flushes them.
  EXPECT_TRUE(link.received().empty());  // nothing before the flush
  batch->close();
  EXPECT_EQ(DatagramBatch::current(), nullptr);
  // After the flush the batch no longer holds the owner.
  EXPECT_FALSE(batch->holds(&reports));
  EXPECT_EQ(link.received(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(reports.got.empty());
}

TEST(DatagramBatch, MoreThanItTakesGoesOutInOrderOverSeveralSubmissions) {
  BATCH_OR_SKIP(batch);
  Link link(1);
  // Raises the receive buffer to 1 MiB so that kCapacity + 10 datagrams fit before received()
  // reads them. Otherwise the kernel could drop some, and the comparison with sent would fail.
  int room = 1 << 20;
  ::setsockopt(link.receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  Reports reports;
  batch->open();
  std::vector<std::string> sent;
  // Ten datagrams past kCapacity force more than one submission, yet the arrival order must still
  // match sent.
  for (std::size_t i = 0; i < DatagramBatch::kCapacity + 10; ++i) {
    sent.push_back(std::to_string(i));
    ASSERT_TRUE(batch->add(link.senders[0], bytes(sent.back()), &reports, &Reports::failed));
  }
  batch->close();
  EXPECT_EQ(link.received(), sent);
  EXPECT_TRUE(reports.got.empty());
}

// A connected UDP socket learns of a closed port from the first datagram's
// answer; the next send fails, and the batch says so, with the bytes.
TEST(DatagramBatch, AFailedSendIsReportedWithItsBytes) {
  BATCH_OR_SKIP(batch);
  Link closed(0);
  const sockaddr_in gone = closed.at;
  ::close(closed.receiver);
  // Reopened so the Link destructor has a descriptor of its own to close, while the port at gone
  // stays unbound.
  closed.receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int s = Link::connected_to(gone);
  ASSERT_EQ(::send(s, "x", 1, 0), 1);
  ::usleep(50'000);  // the port-unreachable answer arrives
  Reports reports;
  batch->open();
  ASSERT_TRUE(batch->add(s, bytes("lost"), &reports, &Reports::failed));
  batch->close();
  ASSERT_EQ(reports.got.size(), 1u);
  EXPECT_EQ(reports.got[0].owner, &reports);
  // The report carries the owner passed to add, ECONNREFUSED, and the failed datagram's bytes
  // rather than the earlier "x".
  EXPECT_EQ(reports.got[0].error, ECONNREFUSED);
  EXPECT_EQ(reports.got[0].bytes, "lost");
  ::close(s);
}

TEST(DatagramBatch, ADatagramLargerThanASlotIsNotTaken) {
  BATCH_OR_SKIP(batch);
  Link link(1);
  Reports reports;
  // One byte over kMaxSize: add refuses it, and the batch holds nothing for the owner.
  const std::string big(DatagramBatch::kMaxSize + 1, 'x');
  EXPECT_FALSE(batch->add(link.senders[0], bytes(big), &reports, &Reports::failed));
  EXPECT_FALSE(batch->holds(&reports));
}

}  // namespace
