// What every command family includes. A family is a function that gives its grammar, with a
// handler beside each verb, and a line in families.def:
//
//   int cmd_notif_dismiss(const Invocation& call) {
//     const auto outcome = notify::dismiss(call.home(), call.text("id"));
//     if (!outcome) return failed("NOTIF_DISMISS_FAIL: {}", outcome.error());
//     return succeeded("NOTIF_DISMISSED:{}", outcome->id);
//   }
//
//   Command notif_command() {
//     return Command("notif", "Inspect and acknowledge notifications")
//         .subcommand(Command("dismiss", "Dismiss a notification")
//                         .positional("id", "The notification's id")
//                         .runs(cmd_notif_dismiss));
//   }
//
// A handler turns arguments into types, calls a module, prints, and returns the exit status.
// adapter/ shows a family that has grown into a folder, with its long help texts apart.
#pragma once

#include <optional>
#include <utility>

#include "app/cli/output.h"
#include "base/cmdline/command.h"
#include "base/cmdline/matches.h"
#include "base/os/output.h"
#include "core/home/home.h"

namespace kiv::cli {

using cmdline::as_integer;
using cmdline::as_path;
using cmdline::as_read_by;
using cmdline::Command;
using cmdline::Repeat;

// The state home, as home::kiv_home finds it. Where its path leads elsewhere now than when the
// running daemon was started through it, says so first, whatever the command.
Home command_home();

// What a handler is given: the command line, and the surroundings it runs in.
class Invocation : public cmdline::Matches {
 public:
  explicit Invocation(Matches matches) : Matches(std::move(matches)) {}

  // The global --json. A verb that declares a --json of its own asks has("--json") for that one.
  bool json() const { return root().has("--json"); }

  // The state home. It is looked for, and made, only when a handler asks.
  const Home& home() const {
    if (!home_) home_ = command_home();
    return *home_;
  }

 private:
  mutable std::optional<Home> home_;
};

}  // namespace kiv::cli
