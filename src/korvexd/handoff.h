// The hand-off between the master and its workers: the states of a worker's
// slot, the messages on the channel between them, and where the web
// server's connections are. A kept connection is never closed under the
// web server, which may be sending on it at that moment: it is closed only
// once the web server closed its side, broke the protocol, fell silent in
// the middle of a request, or was told so (a one-shot request answered).
//
// A worker's slot (in the scoreboard, shared memory):
//
//   state         what it means                      who moves it where
//   Free          no worker in the slot              master: Start -> Idle (before the fork)
//   Idle          runs no request; may hold          worker: Begin -> Busy, Leave -> Leaving
//                 connections                        master: Hand -> Assigned
//   Assigned      idle; a Connection is on its way   worker: Take -> Idle (once it received it)
//                 to it                              master: HandFailed -> Idle (the send failed)
//   Busy          running a request                  worker: End -> Idle
//                                                    master: HandToBusy -> BusyAssigned (only to
//                                                      one that said Ready since its last round)
//   BusyAssigned  running a request; a Connection    worker: EndAssigned -> Assigned
//                 is on its way, taken after it      master: HandToBusyFailed -> Busy
//   Leaving       ending: handed nothing more; it    master: Release -> Free, once reaped
//                 has handed back what it held
//
// Every move is one compare-and-swap from the state its maker expects
// (moveSlot); the one exception is Release, after waitpid, when no other
// process is left to move the slot. A worker leaves only from Idle, so a
// Connection on its way is always received first; whatever it holds then
// goes back to the master as Parked. A worker that dies without leaving
// (killed) may leave a Connection unread: the master keeps its own copy of
// the worker's end of the channel and takes such a message back when it
// reaps the worker.
//
// The channel, one SOCK_SEQPACKET pair per worker, one message each:
//
//   message     from -> to         carries       sent when
//   Connection  master -> worker   a connection  after Hand or HandToBusy: a request waits on it
//   Parked      worker -> master   a connection  an idle one the worker lets go (another worker
//                                                is free, it holds its most, it is silent, the
//                                                worker leaves)
//   Ready       worker -> master   nothing       a request ended while the master has requests
//                                                waiting, and the worker takes more
//
// A connection is in one place at a time, and only its holder closes it:
//
//   where           held by   goes on to
//   held            a worker  served; Parked when idle; closed as above
//   parked          master    waiting once bytes come; closed once the web server closes it
//   waiting         master    handed to a worker (Connection)
//   in a message    channel   the receiver; a dead worker's unread ones back to the master
#pragma once

#include <optional>

#include "korvexd/scoreboard.h"

enum class WorkerState : int { Free, Idle, Assigned, Busy, BusyAssigned, Leaving };

enum class Move { Start, Hand, HandFailed, HandToBusy, HandToBusyFailed, Take, Begin, End, EndAssigned, Leave };

enum class Mover { Master, Worker };

struct Transition {
  Move move;
  Mover by;
  WorkerState from, to;
};

// The table above; moveSlot follows it.
inline constexpr Transition kTransitions[] = {
    {Move::Start, Mover::Master, WorkerState::Free, WorkerState::Idle},
    {Move::Hand, Mover::Master, WorkerState::Idle, WorkerState::Assigned},
    {Move::HandFailed, Mover::Master, WorkerState::Assigned, WorkerState::Idle},
    {Move::HandToBusy, Mover::Master, WorkerState::Busy, WorkerState::BusyAssigned},
    {Move::HandToBusyFailed, Mover::Master, WorkerState::BusyAssigned, WorkerState::Busy},
    {Move::Take, Mover::Worker, WorkerState::Assigned, WorkerState::Idle},
    {Move::Begin, Mover::Worker, WorkerState::Idle, WorkerState::Busy},
    {Move::End, Mover::Worker, WorkerState::Busy, WorkerState::Idle},
    {Move::EndAssigned, Mover::Worker, WorkerState::BusyAssigned, WorkerState::Assigned},
    {Move::Leave, Mover::Worker, WorkerState::Idle, WorkerState::Leaving},
};

constexpr const Transition &transitionOf(Move move) {
  for (const Transition &t : kTransitions)
    if (t.move == move) return t;
  return kTransitions[0];
}

// Makes `move` unless the slot is not in the state it starts from.
inline bool moveSlot(WorkerSlot &slot, Move move) {
  const Transition &t = transitionOf(move);
  int expected = static_cast<int>(t.from);
  return slot.state.compare_exchange_strong(expected, static_cast<int>(t.to));
}
// The master, after it reaped the slot's worker.
inline void releaseSlot(WorkerSlot &slot) { slot.state = static_cast<int>(WorkerState::Free); }

inline WorkerState stateOf(const WorkerSlot &slot) { return static_cast<WorkerState>(slot.state.load()); }
inline bool runsRequest(WorkerState state) { return state == WorkerState::Busy || state == WorkerState::BusyAssigned; }

enum class Handoff : char { Connection = 'c', Parked = 'p', Ready = 'r' };

// False when the message could not be sent (the other side is gone).
bool sendHandoff(int channel, Handoff kind, int descriptor = -1);
// The next message and the descriptor it carries (-1 without one); nullopt
// when nothing waits or the other side is gone.
std::optional<Handoff> receiveHandoff(int channel, int &descriptor);
