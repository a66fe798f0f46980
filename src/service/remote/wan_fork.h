// Has the node that holds an endpoint fork it. Nothing is printed.
#pragma once

#include <string>

#include "core/home/home.h"
#include "service/remote/fork_executor.h"

namespace kiv::remote {

struct ForkSendOutcome {
  enum class Kind {
    // No other node is concerned.
    local,
    not_found,
    ambiguous,  // With a text.
    // The source is on `node`.
    forked,
    declined,  // The text is the peer's own: its outcome, then any detail.
    no_reply,
    peer_silent,
    delete_source_remote,  // Nothing was sent: a fork across nodes never deletes.
    failed,                // With a text.
  };

  Kind kind;
  std::string text;
  std::string node;
};

// The request's source is an address.
ForkSendOutcome fork_send_remote(const Home& home, const ForkRequest& request, bool delete_source);

}  // namespace kiv::remote
