// The hand-off of handoff.h as a model: a master, its workers and the web
// server's connections in one process, each step one action of one of
// them, the slot moves made by the same moveSlot the real processes use.
// Thousands of random interleavings (kept and one-shot connections, silent
// peers, workers retiring, killed and timed out, HUP, TERM) must answer
// every request exactly once: a request ends answered, or, only where a
// worker was killed under it or the server stopped, with its connection
// closed.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "korvexd/handoff.h"

namespace {

enum class Where { Listen, Worker, Parked, Waiting, Sending, Message, Closed };

struct Connection {
  bool kept = true;
  bool silent = false;     // its peer never sends
  Where where = Where::Listen;
  bool unread = false;     // a request came that nobody has read
  bool read = false;       // a worker read it and runs it next
  bool peerClosed = false; // the web server closed its side (with no request open)
  int sent = 0, answered = 0, ended = 0; // requests, their answers, those ended by a close
};

struct Message {
  Handoff kind;
  int connection = -1;
};

// A worker as fastcgi_worker.cpp runs: where it is in its loop.
enum class Pc { Loop, TakeThenBegin, Running, TakeThenLoop, TakeThenLeave, Exited, Dead };

struct Worker {
  std::size_t slot;
  int maxRequests;
  Pc pc = Pc::Loop;
  bool stop = false, retired = false;
  int served = 0;
  int running = -1;     // the connection whose request runs
  int beginning = -1;   // the connection whose request waits for Begin
  std::vector<int> held;
  std::deque<Message> toWorker, toMaster;
  bool gone() const { return pc == Pc::Exited || pc == Pc::Dead; }
};

class Model {
public:
  explicit Model(unsigned seed) : random_(seed), slots_(64) {
    for (int i = 0; i < 2 + pick(2); ++i) startWorker();
  }

  // The random part, then a quiet one in which only the processes move
  // until every request has its end. The first fault found, or "".
  std::string run(int steps) {
    for (int i = 0; i < steps && fault_.empty(); ++i) step(true);
    for (int i = 0; i < 20000 && fault_.empty() && !settled(); ++i) step(false);
    if (fault_.empty() && !settled()) fault_ = "a request never ended: " + openRequests();
    return fault_;
  }
  int requests() const {
    int n = 0;
    for (const Connection &c : connections_) n += c.sent;
    return n;
  }

private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  void fail(const std::string &what) {
    if (fault_.empty()) fault_ = what;
  }
  WorkerSlot &slotOf(const Worker &w) { return slots_[w.slot]; }
  WorkerState stateOfWorker(const Worker &w) { return stateOf(slotOf(w)); }
  bool more(const Worker &w) const { return !w.stop && w.served < w.maxRequests; }
  int waitingCount() const {
    int n = 0;
    for (const Connection &c : connections_) n += c.where == Where::Waiting;
    return n;
  }

  // One request's end; a second end of the same request is the fault
  // this model is for.
  void endRequest(int c, bool answered) {
    Connection &connection = connections_[c];
    if (connection.answered + connection.ended >= connection.sent) fail("a request ended twice");
    (answered ? connection.answered : connection.ended)++;
  }
  // Why a connection is closed: only a killed worker and a stopped server
  // may close one with a request open.
  enum class Closing { Done, Killed, Stopped };
  void close(int c, Closing why = Closing::Done) {
    Connection &connection = connections_[c];
    if (connection.unread || connection.read) {
      if (why == Closing::Done) fail("a connection closed with a request open");
      endRequest(c, false);
    }
    connection.unread = connection.read = false;
    connection.where = Where::Closed;
  }

  void step(bool chaos) {
    int actor = pick(chaos ? 4 : 2);
    if (actor == 0) masterStep();
    else if (actor == 1 && !workers_.empty()) workerStep(workers_[pick(static_cast<int>(workers_.size()))]);
    else if (actor == 2) peerStep();
    else if (actor == 3) chaosStep();
  }

  // --- the web server ---
  void peerStep() {
    if (stopping_) return;
    if (chance(15) || connections_.empty()) {
      Connection c;
      c.kept = !chance(30);
      c.silent = chance(10);
      connections_.push_back(c);
      listenQueue_.push_back(static_cast<int>(connections_.size()) - 1);
      return;
    }
    int c = pick(static_cast<int>(connections_.size()));
    Connection &connection = connections_[c];
    bool open = connection.where != Where::Closed && !connection.peerClosed;
    bool between = !connection.unread && !connection.read && connection.answered + connection.ended == connection.sent;
    if (!open || !between || connection.silent || (!connection.kept && connection.sent > 0)) return;
    if (connection.kept && connection.sent > 0 && chance(10)) {
      connection.peerClosed = true;
      return;
    }
    connection.unread = true;
    ++connection.sent;
  }

  // --- what happens to the processes from outside ---
  void chaosStep() {
    int what = pick(100);
    if (what < 4 && !workers_.empty()) kill(workers_[pick(static_cast<int>(workers_.size()))]);
    else if (what < 7) timeOut();
    else if (what < 9 && !stopping_) hup();
    else if (what < 10 && chance(20) && !stopping_) term();
  }
  // SIGKILL: the kernel closes what it held; its channel stays with the
  // master.
  void kill(Worker &w) {
    if (w.gone()) return;
    for (int c : w.held) close(c, Closing::Killed);
    w.held.clear();
    w.running = w.beginning = -1;
    w.pc = Pc::Dead;
  }
  // The master ends a running request past its time: its own copy of the
  // connection gets the 504, and stays kept.
  void timeOut() {
    for (Worker &w : workers_)
      if (!w.gone() && w.pc == Pc::Running && runsRequest(stateOfWorker(w))) {
        int c = w.running;
        std::erase(w.held, c);
        w.running = -1;
        kill(w);
        connections_[c].read = false;
        endRequest(c, true);
        if (connections_[c].kept) connections_[c].where = Where::Parked;
        else connections_[c].where = Where::Closed;
        return;
      }
  }
  void hup() {
    for (Worker &w : workers_)
      if (!w.retired) w.retired = w.stop = true;
    for (int i = 0; i < 2; ++i) startWorker();
  }
  void term() {
    stopping_ = true;
    for (Worker &w : workers_) w.stop = true;
  }

  // --- the master (master.cpp) ---
  void startWorker() {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (moveSlot(slots_[i], Move::Start)) {
        Worker w;
        w.slot = i;
        w.maxRequests = 1 + pick(6);
        workers_.push_back(w);
        return;
      }
  }
  void masterStep() {
    if (sending_) return send();
    switch (pick(4)) {
    case 0: return takeMessages();
    case 1: return sortParked();
    case 2: return handOut();
    default: return reap();
    }
  }
  void takeMessages() {
    for (Worker &w : workers_)
      if (!w.gone())
        while (!w.toMaster.empty()) takeMessage(w, w.toMaster.front()), w.toMaster.pop_front();
  }
  void takeMessage(Worker &w, const Message &m) {
    if (m.kind == Handoff::Ready) ready_.push_back(w.slot);
    else if (m.connection >= 0) connections_[m.connection].where = Where::Parked;
  }
  void sortParked() {
    for (std::size_t c = 0; c < connections_.size(); ++c) {
      Connection &connection = connections_[c];
      if (connection.where != Where::Parked) continue;
      if (connection.unread) connection.where = Where::Waiting;
      else if (connection.peerClosed) close(static_cast<int>(c));
    }
  }
  // A connection handed moves the slot first and is sent in the master's
  // next step: the workers may move in between as far as the slot lets
  // them.
  void send() {
    Worker *to = nullptr;
    for (Worker &w : workers_)
      if (w.slot == sending_->slot) to = &w;
    if (!to) return fail("a worker was reaped while the master was handing it a connection");
    to->toWorker.push_back({Handoff::Connection, sending_->connection});
    sending_.reset();
  }
  void handOut() {
    if (stopping_) return;
    for (std::size_t c = 0; c < connections_.size(); ++c) {
      if (connections_[c].where != Where::Waiting) continue;
      Worker *to = nullptr;
      for (Worker &w : workers_)
        if (!to && !w.retired && moveSlot(slotOf(w), Move::Hand)) to = &w;
      while (!to && !ready_.empty()) {
        std::size_t slot = ready_.back();
        ready_.pop_back();
        for (Worker &w : workers_)
          if (!to && w.slot == slot && !w.retired && moveSlot(slotOf(w), Move::HandToBusy)) to = &w;
      }
      ready_.clear();
      if (!to) return;
      connections_[c].where = Where::Message;
      sending_ = Sending{to->slot, static_cast<int>(c)};
      return;
    }
  }
  // What a gone worker sent and what it never read come back; its slot is
  // free again, and another worker starts in it unless the server stops.
  void reap() {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      Worker &w = workers_[i];
      if (!w.gone()) continue;
      for (const Message &m : w.toMaster) takeMessage(w, m);
      for (const Message &m : w.toWorker) connections_[m.connection].where = Where::Parked;
      releaseSlot(slotOf(w));
      bool replace = !w.retired && !stopping_;
      workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
      if (replace) startWorker();
      return;
    }
    // Stopped: the master ends once its workers have, and closes what it
    // holds.
    if (stopping_ && workers_.empty())
      for (std::size_t c = 0; c < connections_.size(); ++c)
        if (connections_[c].where == Where::Parked || connections_[c].where == Where::Waiting ||
            connections_[c].where == Where::Listen)
          close(static_cast<int>(c), Closing::Stopped);
  }

  // --- a worker (fastcgi_worker.cpp) ---
  void workerStep(Worker &w) {
    switch (w.pc) {
    case Pc::Loop: return loop(w);
    case Pc::TakeThenBegin: return takeHanded(w, Pc::Loop) ? begin(w, w.beginning) : void();
    case Pc::Running: return end(w);
    case Pc::TakeThenLoop: takeHanded(w, Pc::Loop); return;
    case Pc::TakeThenLeave: takeHanded(w, Pc::Loop); return;
    default: return;
    }
  }
  // A Connection arrives only while the slot says it is on its way.
  void receive(Worker &w) {
    Message m = w.toWorker.front();
    w.toWorker.pop_front();
    if (m.kind != Handoff::Connection) return fail("a worker got a message that is not a Connection");
    connections_[m.connection].where = Where::Worker;
    w.held.push_back(m.connection);
    if (!moveSlot(slotOf(w), Move::Take)) fail("a Connection came to a worker whose slot did not say so");
  }
  // True once the slot is Idle again; `next` is where the loop goes on.
  bool takeHanded(Worker &w, Pc next) {
    if (stateOfWorker(w) == WorkerState::Assigned) {
      if (w.toWorker.empty()) return false;
      receive(w);
    }
    w.pc = next;
    return true;
  }
  void park(Worker &w, int c) {
    std::erase(w.held, c);
    connections_[c].where = Where::Sending;
    w.toMaster.push_back({Handoff::Parked, c});
  }
  bool anotherIdle(const Worker &w) {
    for (const Worker &other : workers_)
      if (&other != &w && stateOf(slots_[other.slot]) == WorkerState::Idle) return true;
    return false;
  }
  void loop(Worker &w) {
    bool ending = !more(w);
    if (ending) {
      for (int c : std::vector<int>(w.held))
        if (!connections_[c].read) park(w, c);
      if (w.held.empty()) return leave(w);
    }
    if (!w.toWorker.empty()) return receive(w);
    int what = pick(4);
    if (what == 0 && !ending && !listenQueue_.empty()) {
      w.held.push_back(listenQueue_.front());
      connections_[listenQueue_.front()].where = Where::Worker;
      listenQueue_.pop_front();
    } else if (what == 1 && !w.held.empty()) {
      serve(w, w.held[pick(static_cast<int>(w.held.size()))]);
    } else if (what == 2 && !w.held.empty()) {
      // Silent past the read time-out: idle ones go to the master.
      int c = w.held[pick(static_cast<int>(w.held.size()))];
      if (!connections_[c].read) park(w, c);
    }
  }
  void serve(Worker &w, int c) {
    Connection &connection = connections_[c];
    if (connection.peerClosed && !connection.unread) {
      std::erase(w.held, c);
      return close(c);
    }
    if (!connection.unread && !connection.read) return;
    connection.unread = false;
    connection.read = true;
    // While this request runs, the other idle connections are better off
    // with a worker that is free.
    if (w.held.size() > 1 && anotherIdle(w))
      for (int other : std::vector<int>(w.held))
        if (other != c && !connections_[other].read) park(w, other);
    begin(w, c);
  }
  void begin(Worker &w, int c) {
    w.beginning = c;
    if (!moveSlot(slotOf(w), Move::Begin)) {
      w.pc = Pc::TakeThenBegin;
      return;
    }
    w.running = c;
    w.pc = Pc::Running;
  }
  void end(Worker &w) {
    int c = w.running;
    w.running = -1;
    ++w.served;
    bool assigned = !moveSlot(slotOf(w), Move::End);
    if (assigned && !moveSlot(slotOf(w), Move::EndAssigned)) fail("a request ended in a slot neither Busy nor BusyAssigned");
    connections_[c].read = false;
    endRequest(c, true);
    if (!connections_[c].kept) {
      std::erase(w.held, c);
      close(c);
    }
    if (waitingCount() > 0 && more(w)) w.toMaster.push_back({Handoff::Ready});
    w.pc = assigned ? Pc::TakeThenLoop : Pc::Loop;
  }
  // From Idle only; what came meanwhile goes back with everything held.
  void leave(Worker &w) {
    if (!moveSlot(slotOf(w), Move::Leave)) {
      w.pc = Pc::TakeThenLeave;
      return;
    }
    while (!w.toWorker.empty()) {
      Message m = w.toWorker.front();
      w.toWorker.pop_front();
      w.held.push_back(m.connection);
    }
    for (int c : std::vector<int>(w.held)) park(w, c);
    w.pc = Pc::Exited;
  }

  bool settled() const {
    for (const Connection &c : connections_)
      if (c.answered + c.ended != c.sent) return false;
    return true;
  }
  std::string openRequests() const {
    std::ostringstream text;
    for (std::size_t i = 0; i < connections_.size(); ++i)
      if (connections_[i].answered + connections_[i].ended != connections_[i].sent)
        text << "connection " << i << " at " << static_cast<int>(connections_[i].where) << "; ";
    for (const Worker &w : workers_)
      text << "worker in slot " << w.slot << " pc " << static_cast<int>(w.pc) << " state "
           << static_cast<int>(stateOf(slots_[w.slot])) << "; ";
    return text.str();
  }

  std::mt19937 random_;
  std::vector<WorkerSlot> slots_;
  std::vector<Worker> workers_;
  std::vector<Connection> connections_;
  std::deque<int> listenQueue_;
  std::vector<std::size_t> ready_;
  struct Sending {
    std::size_t slot;
    int connection;
  };
  std::optional<Sending> sending_; // the slot moved, the message not yet sent
  bool stopping_ = false;
  std::string fault_;
};

TEST(Handoff, TheTableHasOneMovePerChangeAndEveryStateIsLeftOrFinal) {
  for (const Transition &t : kTransitions) {
    EXPECT_NE(t.from, t.to);
    EXPECT_EQ(&transitionOf(t.move), &t) << static_cast<int>(t.move);
  }
  // Every state but Leaving is left by some move; Leaving only by Release.
  for (WorkerState s : {WorkerState::Free, WorkerState::Idle, WorkerState::Assigned, WorkerState::Busy,
                        WorkerState::BusyAssigned}) {
    bool left = false;
    for (const Transition &t : kTransitions) left = left || t.from == s;
    EXPECT_TRUE(left) << static_cast<int>(s);
  }
  WorkerSlot slot;
  EXPECT_FALSE(moveSlot(slot, Move::Hand)) << "a free slot is handed nothing";
  EXPECT_TRUE(moveSlot(slot, Move::Start));
  EXPECT_TRUE(moveSlot(slot, Move::Hand));
  EXPECT_FALSE(moveSlot(slot, Move::Begin)) << "a worker with a Connection on its way takes it first";
  EXPECT_FALSE(moveSlot(slot, Move::Leave));
  EXPECT_TRUE(moveSlot(slot, Move::Take));
  EXPECT_TRUE(moveSlot(slot, Move::Begin));
  EXPECT_TRUE(moveSlot(slot, Move::HandToBusy));
  EXPECT_FALSE(moveSlot(slot, Move::End));
  EXPECT_TRUE(moveSlot(slot, Move::EndAssigned));
  EXPECT_EQ(stateOf(slot), WorkerState::Assigned);
}

TEST(Handoff, TenThousandInterleavingsAnswerEveryRequestExactlyOnce) {
  int requests = 0;
  for (unsigned seed = 1; seed <= 10000; ++seed) {
    Model model(seed);
    std::string fault = model.run(400);
    ASSERT_EQ(fault, "") << "seed " << seed;
    requests += model.requests();
  }
  EXPECT_GT(requests, 100000);
}

} // namespace
