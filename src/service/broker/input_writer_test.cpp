#include "service/broker/input_writer.h"

#include <gmock/gmock.h>

#include "base/os/testing/results.h"
#include "base/os/testing/threads.h"
#include "base/os/testing/wait_until.h"
#include "link/terminal/testing/recorded_session.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;
using terminal::testing::RecordedSession;

// A line longer than a keystroke, which takes the queue.
std::string line_of(char letter) { return std::string(66, letter) + "\n"; }

// The writer's thread comes for what is queued and goes once nothing is, and the records that
// follow are written all the same, in their order.
TEST(InputWriter, WritesInOrderWithAThreadOnlyWhileRecordsWait) {
  const RecordedSession session("stty -echo; exec cat");
  const std::shared_ptr<const terminal::PtySession> pty(std::shared_ptr<void>(), &session.pty());
  const auto writer = InputWriter::create(pty, std::nullopt);
  EXPECT_EQ(threads_named("session-input"), 0U);
  for (const char letter : {'a', 'b', 'c'})
    must(writer->enqueue_record({.bytes = line_of(letter)}));
  session.await(line_of('c').substr(0, 66));
  const std::string output = session.output();
  EXPECT_LT(output.find(line_of('a').substr(0, 66)), output.find(line_of('b').substr(0, 66)));
  EXPECT_LT(output.find(line_of('b').substr(0, 66)), output.find(line_of('c').substr(0, 66)));

  ASSERT_TRUE(wait_until([] { return threads_named("session-input") == 0; }));
  must(writer->enqueue_record({.bytes = line_of('d')}));
  session.await(line_of('d').substr(0, 66));
  writer->close();
  EXPECT_FALSE(writer->enqueue_record({.bytes = line_of('e')}));
}

}  // namespace
}  // namespace kiv::broker
