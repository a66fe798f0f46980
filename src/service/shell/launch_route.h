// Having the daemon of this state home make a launch, so that the shell is its child and outlives
// the command that asked. The daemon first accepts or refuses, within five seconds, and then
// reports the outcome.
#pragma once

#include <string>

#include "base/os/this_process.h"
#include "base/text/result.h"
#include "core/home/home.h"
#include "link/ipc/frame_stream.h"
#include "service/shell/drive_messages.h"
#include "service/shell/lifecycle.h"

namespace kiv::shell {

enum class LaunchRouteKind {
  not_launched,  // No daemon made a launch: none answered, it refused, or the talk broke first.
  unanswered,    // No word within the budget: a daemon may have read the request.
  failed,        // It accepted and then failed.
  lost,          // It accepted, and its outcome never came: the shell may run.
};
using LaunchRouteError = ErrorOf<LaunchRouteKind>;

Result<os::Pid, LaunchRouteError> shell_launch(const Home& home, const ShellRef& shell);

// The daemon's side: one request, answered on the stream. Fails only when the stream does.
Result<> serve_shell_launch(const Home& home, ipc::FrameStream& stream,
                            const ShellLaunchReq& request);

enum class LaunchFailureKind { failed, unconfirmed };
using LaunchFailure = ErrorOf<LaunchFailureKind>;

// With `route`, a relay shell is launched by the daemon when one answers, and here otherwise; a
// launch that the daemon may have made is never made twice.
Result<os::Pid, LaunchFailure> launch_shell_from(bool route, const Home& home,
                                                 const ShellRef& shell,
                                                 std::string_view adapter_name,
                                                 const ShellAdapter& adapter);

}  // namespace kiv::shell
