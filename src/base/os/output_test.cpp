#include "base/os/output.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "base/os/testing/results.h"
#include "base/os/this_process.h"

namespace kiv::os::testing {
namespace {

using ::testing::FieldsAre;

TEST(Output, ComposesLinesAndBlocks) {
  const struct {
    std::string_view text, line, block;
  } cases[] = {
      {"", "\n", "\n"},
      {"\r\n", "\n", "\r\n"},
      {"a\nb", "a\\nb\n", "a\nb\n"},
      {"a\r\nb\r\n", "a\\r\\nb\n", "a\r\nb\r\n"},
      {"a\n\n", "a\\n\n", "a\n\n"},
      {"a\\n\r", "a\\n\\r\n", "a\\n\r\n"},
  };
  for (const auto& [text, line, block] : cases) {
    EXPECT_EQ(compose_line(text), line);
    EXPECT_EQ(compose_block(text), block);
  }
}

void close_reader_of(int stream) {
  init_process();
  ::dup2(must(make_pipe()).writer.get(), stream);
}

TEST(Output, AClosedPipeEndsAPrintQuietly) {
  const auto run = run_forked([] {
    close_reader_of(STDOUT_FILENO);
    println("lost");
    exit_process(7);
  });
  EXPECT_THAT(run, FieldsAre(0, "", ""));
}

TEST(Output, AnyOtherFailureOfAPrintIsAFault) {
  const auto run = run_forked([] {
    ::dup2(must(open_file("/dev/full", O_WRONLY)).get(), STDOUT_FILENO);
    println("lost");
  });
  EXPECT_THAT(run, FieldsAre(101, "",
                             "failed printing to stdout: No space left on device (os error 28)\n"));
}

TEST(Output, DiagnosticsNeverEndTheProcess) {
  const auto run = run_forked([] {
    close_reader_of(STDERR_FILENO);
    report("lost");
    println("{}", write_line("lost").error());
  });
  EXPECT_THAT(run, FieldsAre(0, "Broken pipe (os error 32)\n", ""));
}

TEST(Output, ACaptureTakesThisThreadsErrorsAsWrittenAndAPauseLetsThemOut) {
  const auto run = run_forked([] {
    std::vector<std::string> taken;
    {
      const ErrorCapture capture([&](std::string_view text) {
        taken.emplace_back(text);
        report("from the sink");  // Written past the capture.
      });
      report("a\nb");
      eprint("c");
      println("out");
      {
        const ErrorCapturePause pause;
        report("paused");
      }
      std::thread([] { report("another thread"); }).join();
    }
    report("after");
    for (const std::string& text : taken) println("taken {}", text);
  });
  EXPECT_THAT(run, FieldsAre(0, "out\ntaken a\\nb\n\ntaken c\n",
                             "from the sink\nfrom the sink\npaused\nanother thread\nafter\n"));
}

}  // namespace
}  // namespace kiv::os::testing
