// A send done whole by the daemon, in one request on the broker's socket: the command starts no
// database and reads no perch, and the daemon, which holds them, does the rest. What is sent, what
// is stored, the verdict and the lines written on the way are those of send_message in the command.
//
// The daemon believes nothing that the command says of itself: who sends is found from the
// connection's peer process, as that process would find itself. A send that needs the command's
// own terminal or files (a seal, attachments), or names its caller, stays in the command.
#pragma once

#include <optional>

#include "core/home/home.h"
#include "service/broker/kind_table.h"
#include "service/courier/send.h"

namespace kiv::courier {

// The daemon's side. The typing goes straight to the broker's sessions.
void add_send_kind(broker::KindTable& kinds);

// The command's side, which writes the lines of the way to standard error before it returns. None
// when the daemon cannot send it (none runs, an older one does not know how, or the request is one
// that stays in the command): then nothing has been sent. A daemon that ends mid-way is no reason
// to lose the message or to send it blind: what it began is looked up, and finished here.
std::optional<Verdict> send_by_daemon(const Home& home, const SendRequest& request);

}  // namespace kiv::courier
