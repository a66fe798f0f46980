// The paths that a remote session's node asks this controller to serve, because the user pasted
// or typed them. A path is served only when this attachment really forwarded it: the other node
// is not trusted to name files of this one.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/channel.h"
#include "base/os/clock.h"
#include "base/os/fd.h"
#include "core/home/home.h"
#include "core/peer/input_paths.h"

namespace kiv::attach {

peer::InputPathReply decline_input_paths(const peer::InputPathRequest& request,
                                         std::string_view reason);

// The paths in what the user typed lately, picked as the session side picks them: at most five
// from each line that was entered, and from the line being typed.
class TypedPaths {
 public:
  void forwarded(std::string_view keys);
  bool was_typed(std::string_view path) const;

 private:
  void end_line();

  std::string line_;     // Since the last Enter, with the terminal's control sequences taken out.
  std::string pending_;  // The start of a control sequence that a read cut short.
  std::deque<std::string> paths_;
};

// Where the worker hands its replies back to one pump, which waits for the `wake` descriptor.
struct InputPathReplies {
  static Result<std::shared_ptr<InputPathReplies>> make();

  os::Channel<peer::InputPathReply> replies{8};
  os::Pipe wake;
};

enum class Offered { queued, busy, gone };

// Registers the paths with this node's daemon on the process's one input-path thread, answering
// within the deadline. A registration that times out ends that thread for good.
Offered offer_input_paths(const Home& home, peer::InputPathRequest request, std::string audience,
                          std::shared_ptr<InputPathReplies> replies, os::Deadline deadline);

}  // namespace kiv::attach
