// The window's side of the notifier on its own: Qt socket notifiers and a
// timer stand for the events the library asks for.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "control/socket_events.h"
#include "dialog_watcher.h"

namespace {

struct Recorded {
  std::vector<std::pair<int, int>> events;
  SocketEvents notifier{[this](int socket, int event) { events.emplace_back(socket, event); }, nullptr};
  KorvexNotifier &api() { return *notifier.notifier(); }
};

TEST(SocketEvents, ReadReadySocketIsDispatchedAsEventOne) {
  Recorded r;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  r.api().watch(r.api().self, pair[0], KORVEX_EVENT_READ);
  EXPECT_EQ(r.notifier.watchedEvents(pair[0]), KORVEX_EVENT_READ);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  pumpUntil([&] { return !r.events.empty(); });
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0], std::make_pair(pair[0], static_cast<int>(KORVEX_EVENT_READ)));
  r.api().watch(r.api().self, pair[0], KORVEX_EVENT_NONE);
  close(pair[0]);
  close(pair[1]);
}

TEST(SocketEvents, TimerFiresOnceAndCanBeCancelled) {
  Recorded r;
  r.api().setTimer(r.api().self, 20);
  pumpUntil([&] { return !r.events.empty(); });
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0], std::make_pair(-1, static_cast<int>(KORVEX_EVENT_TIMER)));
  // Once: nothing more comes. A cancelled timer does not fire.
  r.api().setTimer(r.api().self, 20);
  r.api().setTimer(r.api().self, -1);
  pumpUntil([] { return false; }, 200);
  EXPECT_EQ(r.events.size(), 1u);
}

} // namespace
