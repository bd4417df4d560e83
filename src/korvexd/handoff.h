// The web server's kept connections passed between the master and a worker,
// one message each over a SOCK_SEQPACKET pair: a worker hands an idle one to
// the master (Parked), the master hands one with a request waiting to a free
// worker (Connection), and a worker done with a request while the master
// holds requests says so (Ready). A kept connection is never closed under
// the web server, which may be sending on it at that moment.
#pragma once

#include <optional>

enum class Handoff : char { Connection = 'c', Parked = 'p', Ready = 'r' };

// False when the message could not be sent (the other side is gone).
bool sendHandoff(int channel, Handoff kind, int descriptor = -1);
// The next message and the descriptor it carries (-1 without one); nullopt
// once the other side is gone, or, on a channel that does not block, when
// nothing waits.
std::optional<Handoff> receiveHandoff(int channel, int &descriptor);
