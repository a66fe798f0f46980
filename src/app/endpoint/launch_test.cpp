#include "app/endpoint/launch.h"

#include <gmock/gmock.h>

#include "base/os/spawn.h"
#include "base/os/testing/results.h"

namespace kiv::endpoint {
namespace {

using os::testing::must;
using enum LaunchedAttach;

// The program's end is placed on each side of the attach's answer, as the race may place it.
TEST(LaunchedAttach, AnAttachThatFoundNothingIsTheProgramsEndOnlyOnceItHasEnded) {
  const os::Child running = must(os::spawn({"sh", {"-c", "read line"}}, {.in = os::Stdio::pipe}));
  const os::Child zombie = must(os::spawn({"sh", {"-c", "exit 3"}}));
  must(zombie.wait());  // Ended, and left unreaped, as the broker leaves a session's program.
  const auto gone = [] {
    const os::Child child = must(os::spawn({"true", {}}));
    must(child.wait());
    return child.pid();  // Reaped as the child goes.
  }();

  const Result<void, ErrorOf<attach::AttachFail>> seated;
  const auto nothing = fail(attach::AttachFail::nothing_to_attach, "No live session for 'bob'");
  const auto broken = fail(attach::AttachFail::failed, "list sessions: broker connect refused");
  const struct {
    Result<void, ErrorOf<attach::AttachFail>> attached;
    std::optional<os::Pid> pid;
    LaunchedAttach judged;
  } cases[] = {
      {seated, running.pid(), attached},
      {seated, zombie.pid(), attached},  // The attach saw the end itself, and said so.
      {nothing, zombie.pid(), program_ended},
      {nothing, gone, program_ended},
      {nothing, running.pid(), attach_failed},
      {nothing, std::nullopt, attach_failed},
      {broken, zombie.pid(), attach_failed},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(judge_launched_attach(each.attached, each.pid), each.judged)
        << (each.attached ? "seated" : each.attached.error().text) << " pid "
        << each.pid.value_or(0);
  }
  must(running.signal(SIGKILL));
}

}  // namespace
}  // namespace kiv::endpoint
