#include "tunnel/engine/readiness.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tunnel/engine/relay_platform.h"

#ifdef PELLAQUIN_LINUX_RELAY

namespace pellaquin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Two ends of a loopback TCP connection on one context; `near` is watched.
struct Pair {
  explicit Pair(asio::io_context& context) : near(context), far(context) {
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    far.connect(acceptor.local_endpoint());
    near = acceptor.accept();
    near.non_blocking(true);
    far.non_blocking(true);
  }
  void Send(const std::string& text) { asio::write(far, asio::buffer(text)); }

  StreamSocket near;  // the type every relayed socket has
  tcp::socket far;
};

// What a wait came back with, if it has.
struct Outcome {
  std::optional<std::error_code> result;
  auto Handler() {
    return [this](std::error_code ec) { result = ec; };
  }
};

// Lets the loopback deliver what was sent, then runs what is ready.
void settle(asio::io_context& context) {
  std::this_thread::sleep_for(20ms);
  context.restart();
  context.run_for(50ms);
}

// Starts watching `socket` with a read wait pending, armed by a run of the context.
void startWaiting(asio::io_context& context, SocketWatch& watch, StreamSocket& socket, Outcome& woken) {
  ASSERT_TRUE(watch.Start(socket));
  watch.AsyncWait(Want::Read, woken.Handler());
  settle(context);
}

// An edge comes once: after a read that emptied the socket, the next wait
// must last until new bytes come; after the peer's end it must not wait at
// all, or the relay would never see that end.
TEST(SocketWatch, ShortReadWaitsForTheNextBytesUnlessThePeerHasEnded) {
  asio::io_context context;
  Pair pair(context);
  SocketWatch watch;
  ASSERT_TRUE(watch.Start(pair.near));
  ASSERT_TRUE(watch.Start(pair.near)) << "a second start must keep the registration";
  EXPECT_FALSE(watch.Ready(Want::Read));
  EXPECT_TRUE(watch.Ready(Want::Write));

  char buffer[16];
  for (const std::string text : {"abc", "d"}) {
    Outcome woken;
    watch.AsyncWait(Want::Read, woken.Handler());
    settle(context);
    EXPECT_FALSE(woken.result) << "woken before any bytes came";
    pair.Send(text);
    settle(context);
    ASSERT_TRUE(woken.result);
    EXPECT_FALSE(*woken.result);
    EXPECT_TRUE(watch.Ready(Want::Read));
    EXPECT_EQ(pair.near.read_some(asio::buffer(buffer)), text.size());
    watch.Emptied();
    EXPECT_FALSE(watch.Ready(Want::Read));
  }

  pair.Send("e");
  pair.far.shutdown(tcp::socket::shutdown_send);
  Outcome woken;
  watch.AsyncWait(Want::Read, woken.Handler());
  settle(context);
  ASSERT_TRUE(woken.result);
  EXPECT_EQ(pair.near.read_some(asio::buffer(buffer)), 1u);
  watch.Emptied();
  EXPECT_TRUE(watch.Ready(Want::Read)) << "the end is there to read, and no edge will come for it";
  std::error_code ec;
  pair.near.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// A socket that took all it could is waited on until its peer reads.
TEST(SocketWatch, FullSocketWaitsUntilThePeerReads) {
  asio::io_context context;
  Pair pair(context);
  pair.near.set_option(asio::socket_base::send_buffer_size(4096));
  SocketWatch watch;
  ASSERT_TRUE(watch.Start(pair.near));
  const std::vector<char> chunk(64 * 1024, 'x');
  // The kernel may take more a moment after it refused (the peer's window
  // grows): fill until a wait lasts.
  Outcome woken;
  for (int i = 0; i < 20 && (i == 0 || woken.result); ++i) {
    std::error_code ec;
    while (!ec) pair.near.write_some(asio::buffer(chunk), ec);
    ASSERT_EQ(ec, asio::error::would_block);
    watch.Blocked(Want::Write);
    EXPECT_FALSE(watch.Ready(Want::Write));
    woken.result.reset();
    ASSERT_TRUE(watch.CanWait(Want::Write));
    watch.AsyncWait(Want::Write, woken.Handler());
    EXPECT_FALSE(watch.CanWait(Want::Write)) << "one waiter per direction";
    EXPECT_TRUE(watch.CanWait(Want::Read));
    settle(context);
  }
  ASSERT_FALSE(woken.result) << "never stayed full";

  std::vector<char> sink(1 << 20);
  for (int i = 0; i < 50 && !woken.result; ++i) {
    std::error_code ec;
    pair.far.read_some(asio::buffer(sink), ec);
    settle(context);
  }
  ASSERT_TRUE(woken.result);
  EXPECT_FALSE(*woken.result);
  EXPECT_TRUE(watch.Ready(Want::Write));
}

// Stopping the watch (the stream closes) ends a pending wait, later rather
// than inside Stop, and leaves nothing that keeps the context running.
TEST(SocketWatch, StopEndsThePendingWaitAndReleasesTheContext) {
  asio::io_context context;
  Pair pair(context);
  SocketWatch watch;
  Outcome woken;
  startWaiting(context, watch, pair.near, woken);
  watch.Stop();
  EXPECT_FALSE(woken.result);
  EXPECT_FALSE(watch.Ready(Want::Write));
  EXPECT_FALSE(watch.CanWait(Want::Read));
  context.restart();
  context.run_for(2s);
  EXPECT_TRUE(context.stopped()) << "ran out of work";
  ASSERT_TRUE(woken.result);
  EXPECT_EQ(*woken.result, asio::error::operation_aborted);
}

// The last watch to stop cancels the epoll wait; a socket that starts
// waiting before that cancel has run must still be woken by its bytes.
TEST(SocketWatch, WaitBegunWhileTheCancelIsPendingIsWoken) {
  asio::io_context context;
  Pair first(context);
  Pair second(context);
  SocketWatch closing;
  Outcome aborted;
  startWaiting(context, closing, first.near, aborted);
  closing.Stop();  // nobody else waits: the armed wait is cancelled
  SocketWatch next;
  ASSERT_TRUE(next.Start(second.near));
  Outcome woken;
  next.AsyncWait(Want::Read, woken.Handler());
  second.Send("hello");
  settle(context);
  ASSERT_TRUE(aborted.result);
  ASSERT_TRUE(woken.result) << "the wait was lost with the cancel";
  EXPECT_FALSE(*woken.result);
}

// A context that goes away with a wait pending drops its waiter, and with
// it the watch the waiter owns: that watch must find the table empty.
TEST(SocketWatch, WaiterDroppedAtShutdownFindsTheTableEmpty) {
  auto context = std::make_unique<asio::io_context>();
  {
    Pair pair(*context);
    auto watch = std::make_shared<SocketWatch>();
    ASSERT_TRUE(watch->Start(pair.near));
    watch->AsyncWait(Want::Read, [watch](std::error_code) {});
  }
  context.reset();
}

}  // namespace
}  // namespace pellaquin

#endif
