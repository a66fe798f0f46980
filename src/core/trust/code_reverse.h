// The way back that `kiv knock redeem --send-receive` arms before a code is presented elsewhere,
// settled once the minting node has answered.
#pragma once

#include <string>
#include <string_view>

#include "base/text/result.h"
#include "core/home/home.h"
#include "core/trust/knock.h"

namespace kiv::trust {

// Before the code is presented: `owner` is to open its own side to whoever the code lets it reach,
// once the minting node has accepted it. The outer error says that the knock store could not be
// read, and nothing was written; the inner one that it could not be saved.
Result<Result<>> arm_code_reverse(const Home& home, std::string_view code, std::string_view owner);

// What the minting node answered about the code.
struct CodeAnswer {
  std::string code;  // The secret the pre-authorisation was armed on.
  bool accepted = false;
  std::string target;  // Who may now be reached; the node itself for a node's own code.
  std::string node;
  Surfaces granted;
};

struct ReverseSettled {
  bool opened = false;  // The way back is open: the reverse rule is saved.
  // The access store could not be locked, so no reverse rule was written.
  bool access_unreadable = false;
};

// A refusal disarms what was armed on the code; an acceptance consumes it and writes the reverse
// rules of those that open their own side. The knock store is locked first, then the access
// store, and the knock store is saved last, whether or not the rules were. Fails only when the
// knock store cannot be locked; then nothing is written.
Result<ReverseSettled> settle_code_reverse(const Home& home, const CodeAnswer& answer);

}  // namespace kiv::trust
