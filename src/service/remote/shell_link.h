// The remote shell link: acting on an owner's shell that runs on another node. One request and one
// reply on a stream of their own; a request that the owner node's gate refuses gets none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "service/dispatch/family_table.h"

namespace kiv::remote {

// Serves "cmd", "drive" and "relink" on this node's shells for a peer.
dispatch::Server shell_link_server(const Home& home);

struct ShellLinkSendOutcome {
  enum class Kind {
    linked,  // The node answered "ok": the text is its detail.
    // It answered "ok" to a relink of a shell that was online, and left the shell as it was: the
    // answer of a node that predates --force, when it is asked to force one.
    already_online,
    no_shell,  // It holds no such shell.
    no_reply,  // Its gate refused.
    declined,  // Any other answer: the text is its detail.
    refused,   // The address fits several nodes: the text says how to choose.
    not_remote,
    failed,
  };

  Kind kind = Kind::failed;
  std::string text;
  std::string node;
};

// `owner` is an endpoint address; the shell reference is the owner's on that node.
ShellLinkSendOutcome wan_shell_link(const Home& home, std::string_view owner,
                                    std::string_view shell_ref, std::string_view action,
                                    const std::vector<std::string>& args);

}  // namespace kiv::remote
