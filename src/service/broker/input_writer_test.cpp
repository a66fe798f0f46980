#include "service/broker/input_writer.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/process_identity.h"
#include "base/os/testing/results.h"
#include "base/os/testing/threads.h"
#include "base/os/testing/wait_until.h"
#include "core/home/testing/test_home.h"
#include "link/terminal/testing/own_controlling_terminal.h"
#include "link/terminal/testing/recorded_session.h"
#include "service/broker/inject_floor.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using namespace os::testing;
using terminal::testing::RecordedSession;
using Reading = InputWriter::Reading;

// A line longer than a keystroke, which takes the queue.
std::string line_of(char letter) { return std::string(66, letter) + "\n"; }

// A writer into the session's terminal, which the test owns and lends it. The writer's thread looks
// at the session once more after the writer is closed, and may outlive the test's last use of it:
// the writer's end waits until the writer is gone, and with it every thread's hold on the session.
class LentWriter {
 public:
  explicit LentWriter(const RecordedSession& session,
                      std::optional<home::Perch> perch = std::nullopt)
      : writer_(InputWriter::create(
            {std::shared_ptr<void>(nullptr, [gone = gone_](void*) { gone->release(); }),
             &session.pty()},
            std::move(perch))) {}
  LentWriter(const LentWriter&) = delete;
  LentWriter& operator=(const LentWriter&) = delete;
  ~LentWriter() {
    writer_.reset();
    if (!gone_->try_acquire_for(10s)) ADD_FAILURE() << "the writer kept the session for 10 s";
  }

  InputWriter& operator*() const { return *writer_; }
  InputWriter* operator->() const { return writer_.get(); }

 private:
  std::shared_ptr<std::binary_semaphore> gone_ = std::make_shared<std::binary_semaphore>(0);
  std::shared_ptr<InputWriter> writer_;
};

// Writes the bytes, and waits until they lie unread in the terminal; gives the mark from before.
InputWriter::Mark write_unread(InputWriter& writer, const RecordedSession& session,
                               std::string bytes) {
  const InputWriter::Mark since = writer.input_mark();
  must(writer.enqueue_record({.bytes = std::move(bytes)}));
  EXPECT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 0; }));
  return since;
}

InputWriter::Mark write_unread(InputWriter& writer, const RecordedSession& session, char letter) {
  return write_unread(writer, session, line_of(letter));
}

// While the file is there, the writer's looks at what the program has read wait, as on a loaded
// machine they may: named before the first look of any test, which reads the name once.
const Path& look_hold() {
  static const Path hold = [] {
    Path path(fmt::format("/tmp/kiv-input-writer-test-{}.look-hold", ::getpid()));
    ::setenv("KIV_TEST_LOOK_HOLD", path.c_str(), 1);
    return path;
  }();
  return hold;
}
[[maybe_unused]] const Path& look_hold_named = look_hold();

// What the writer makes of reads through /dev/tty, the counts of every process that uses the node,
// is this test's alone where it has a node of its own (see own_controlling_terminal.h): taken
// before main, while the process has one thread.
const bool own_tty = terminal::testing::use_own_controlling_terminal_node();

// Continues the session's program once it has stopped itself, as each of these programs does once
// it has said that it is ready: a continue sent sooner, on a loaded machine, is lost, and it then
// stops for good. The whole group where `group`, a wrapper and the program it runs.
void continue_stopped(const RecordedSession& session, bool group = false) {
  const os::Pid pid = session.pty().pid();
  const auto stopped = [](os::Pid process) {
    const std::string stat =
        os::read_file(Path(fmt::format("/proc/{}/stat", process)), 1024).value_or("");
    const std::size_t named = stat.rfind(')');
    return named != std::string::npos && stat.compare(named + 1, 3, " T ") == 0;
  };
  EXPECT_TRUE(wait_until([&] {
    if (stopped(pid)) return true;
    return std::ranges::any_of(os::process_descendants(pid), stopped);
  }));
  ::kill(group ? -static_cast<pid_t>(pid) : static_cast<pid_t>(pid), SIGCONT);
}

// What the writer is to tell of the keys written since `since`.
std::future<Reading> reading_of(InputWriter& writer, InputWriter::Mark since,
                                InputWriter::Keys keys = {}) {
  auto told = std::make_shared<std::promise<Reading>>();
  writer.once_read([told](Reading reading) { told->set_value(reading); }, since, std::move(keys));
  return told->get_future();
}

// The writer's thread comes for what is queued and goes once nothing is, and the records that
// follow are written all the same, in their order.
TEST(InputWriter, WritesInOrderWithAThreadOnlyWhileRecordsWait) {
  const RecordedSession session("stty -echo; exec cat");
  const LentWriter writer(session);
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

// A program that is stopped reads nothing, and a session that closes first never will.
TEST(InputWriter, TellsWhenTheProgramHasReadWhatWasWritten) {
  const RecordedSession session("stty raw -echo; echo ready; kill -STOP $$; exec cat");
  session.await("ready");
  const LentWriter writer(session);
  std::mutex mutex;
  std::vector<Reading> told;
  const auto tell = [&](Reading reading) {
    const std::lock_guard lock(mutex);
    told.push_back(reading);
  };
  // Compared under the lock, not copied out: GCC 12 at -O2 takes the freeing of such a copy for the
  // freeing of a pointer into it (-Wfree-nonheap-object).
  const auto heard = [&](const std::vector<Reading>& expected) {
    const std::lock_guard lock(mutex);
    return told == expected;
  };
  const InputWriter::Mark since = write_unread(*writer, session, 'a');
  writer->once_read(tell, since);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(heard({}));

  continue_stopped(session);
  ASSERT_TRUE(wait_until([&] { return heard({Reading::read}); }));
  ASSERT_TRUE(wait_until([] { return threads_named("session-input") == 0; }));

  const RecordedSession deaf("stty raw -echo; echo ready; exec sleep 60");
  deaf.await("ready");
  const LentWriter unheard(deaf);
  must(unheard->enqueue_record({.bytes = line_of('b')}));
  ASSERT_TRUE(wait_until([&] { return must(deaf.pty().unread_input()) > 0; }));
  unheard->once_read(tell, unheard->input_mark());
  unheard->close();
  ASSERT_TRUE(wait_until([&] { return heard({Reading::read, Reading::unread}); }));
}

// Reads nothing for two seconds, raw, and then throws its input away.
constexpr char deaf_for_a_while[] =
    "stty raw -echo; echo ready; sleep 2; python3 -c 'import termios; "
    "termios.tcflush(0, termios.TCIFLUSH)'; exec sleep 60";

// Keys that the program goes on reading, however slowly, are waited for until it has read them
// all; those that it leaves unread, only for the patience given, and a flush ends the wait.
TEST(InputWriter, WaitsForKeysForAsLongAsTheProgramReadsThem) {
  const RecordedSession slow(
      "stty raw -echo; echo ready; while dd bs=64 count=1 status=none >/dev/null; do sleep 0.05; "
      "done");
  slow.await("ready");
  const LentWriter writer(slow);
  const InputWriter::Mark since = write_unread(*writer, slow, std::string(2048, 'k'));
  const os::Instant from = os::now();
  EXPECT_TRUE(writer->await_read(since.flushes, from, 500ms));
  EXPECT_EQ(must(slow.pty().unread_input()), 0U);
  EXPECT_GT(os::now() - from, 1s);  // Some 32 reads, each 50 ms apart.
  writer->close();

  const RecordedSession deaf(deaf_for_a_while);
  deaf.await("ready");
  const LentWriter unheard(deaf);
  const InputWriter::Mark before = write_unread(*unheard, deaf, 'a');
  const os::Instant asked = os::now();
  EXPECT_FALSE(unheard->await_read(before.flushes, asked, 200ms));
  EXPECT_GE(os::now() - asked, 200ms);
  EXPECT_TRUE(unheard->holds_all_since(before, before.flushes));
  EXPECT_TRUE(unheard->await_read(before.flushes, os::now(), 5s));
  EXPECT_NE(unheard->input_flushes(), before.flushes);
  // The flush took the keys: the writer is not to go on past it.
  EXPECT_FALSE(unheard->holds_all_since(before, unheard->input_flushes()));
  unheard->close();
}

// A message's first keys are given room only beside what the program's side of the terminal holds
// unread. A flush while they wait makes room where nothing written before is still to be told of;
// where something is, what the flush threw away goes first.
TEST(InputWriter, GivesFirstKeysRoomOnlyBesideWhatTheProgramHasLeftUnread) {
  for (const bool told_of : {false, true}) {
    SCOPED_TRACE(told_of ? "told of" : "not told of");
    const RecordedSession deaf(deaf_for_a_while);
    deaf.await("ready");
    const LentWriter writer(deaf);
    const std::size_t held = terminal::PtySession::program_side_bytes - 95;
    const InputWriter::Mark before = write_unread(*writer, deaf, std::string(held, 'k'));
    EXPECT_TRUE(wait_until([&] { return must(deaf.pty().unread_input()) == held; }));
    std::future<Reading> reading;
    if (told_of) reading = reading_of(*writer, before);
    EXPECT_EQ(writer->await_room(95, 0ms), InputWriter::Room::made);
    EXPECT_EQ(writer->await_room(96, 100ms), InputWriter::Room::none);
    const os::Instant asked = os::now();
    EXPECT_EQ(writer->await_room(96, 10s),
              told_of ? InputWriter::Room::thrown_away_first : InputWriter::Room::made);
    EXPECT_LT(os::now() - asked, 5s);
    EXPECT_NE(writer->input_flushes(), before.flushes);
    if (told_of) {
      EXPECT_EQ(reading.get(), Reading::thrown_away);
    }
    EXPECT_EQ(writer->await_room(96, 0ms), InputWriter::Room::made);
    writer->close();
  }
}

// Keys that the program throws away as it sets its terminal up were never read; those written
// after that, once it has read them, were, though the terminal told of the flush only later.
TEST(InputWriter, TellsThatWhatTheProgramThrewAwayUnreadWasNotRead) {
  const RecordedSession session(
      "stty -echo; echo ready; kill -STOP $$; exec python3 -c 'import os, tty; tty.setraw(0); "
      "os.write(1, b\"raw\\n\"); os.read(0, 100); os.write(1, b\"read\\n\"); os.read(0, 100)'");
  session.await("ready");
  const LentWriter writer(session);
  const InputWriter::Mark since = write_unread(*writer, session, 'a');
  auto thrown_away = reading_of(*writer, since);
  continue_stopped(session);
  EXPECT_EQ(thrown_away.get(), Reading::thrown_away);

  session.await("raw");
  const InputWriter::Mark later = writer->input_mark();
  must(writer->enqueue_record({.bytes = line_of('b')}));
  EXPECT_EQ(reading_of(*writer, later).get(), Reading::read);
  session.await("read");
  writer->close();
}

// Keys that the program has read are read though keys written after them wait unread behind
// them; gone by a flush, with those after them, they were thrown away. Neither is told while all
// of them wait.
TEST(InputWriter, TellsKeysReadThoughThoseWrittenAfterThemWaitUnread) {
  for (const auto& [then, expected] :
       {std::pair{"os.read(0, 67)", Reading::read},
        {"termios.tcflush(0, termios.TCIFLUSH)", Reading::thrown_away}}) {
    SCOPED_TRACE(then);
    const RecordedSession session(
        fmt::format("stty raw -echo; exec python3 -c 'import os, signal, termios, time; "
                    "os.write(1, b\"ready\\n\"); os.kill(os.getpid(), signal.SIGSTOP); {}; "
                    "os.write(1, b\"done\\n\"); time.sleep(60)'",
                    then));
    session.await("ready");
    const LentWriter writer(session);
    const InputWriter::Mark since = write_unread(*writer, session, 'a');
    auto reading = reading_of(*writer, since, {.least_read = least_read_of(line_of('a'))});
    must(writer->enqueue_record({.bytes = line_of('b')}));
    ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 67; }));
    EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    continue_stopped(session);
    session.await("done");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), expected);
    if (expected == Reading::read) {
      EXPECT_EQ(must(session.pty().unread_input()), 67U);
    }
    writer->close();
  }
}

// A flush that came before the keys reached the program's side, though after they were due, threw
// none of them away: the queue still holds them all, and the program reads them.
TEST(InputWriter, TellsThatKeysWhichOutlivedAFlushWereRead) {
  const RecordedSession session(
      "stty raw -echo; echo ready; sleep 0.3; python3 -c 'import termios; "
      "termios.tcflush(0, termios.TCIFLUSH)'; echo flushed; kill -STOP $$; exec cat");
  session.await("ready");
  const LentWriter writer(session);
  const InputWriter::Mark since = writer->input_mark();
  session.await("flushed");
  must(writer->enqueue_record({.bytes = line_of('a')}));
  ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 0; }));
  // All of them wait still, so the writer may go on past the flush; not past one it has not seen.
  EXPECT_TRUE(writer->holds_all_since(since, writer->input_flushes()));
  EXPECT_FALSE(writer->holds_all_since(since, since.flushes));
  auto read = reading_of(*writer, since);
  std::this_thread::sleep_for(100ms);  // Looked at once, and again as it backs off.
  continue_stopped(session);
  EXPECT_EQ(read.get(), Reading::read);
  writer->close();
}

// After a flush, keys of those written since that the program's side holds, or that it has read,
// may be on its line still; none are where the flush took them all and it has read nothing since.
TEST(InputWriter, TellsWhetherTheProgramMayKeepKeysAfterAFlush) {
  const RecordedSession session(
      "exec python3 -c 'import os, signal, termios, tty; tty.setraw(0); "
      "os.write(1, b\"ready\\n\"); os.kill(os.getpid(), signal.SIGSTOP); "
      "termios.tcflush(0, termios.TCIFLUSH); "
      "os.write(1, b\"flushed\\n\"); os.kill(os.getpid(), signal.SIGSTOP); os.read(0, 1); "
      "os.write(1, b\"read\\n\"); os.read(0, 100)'");
  session.await("ready");
  const LentWriter writer(session);
  const InputWriter::Mark since = write_unread(*writer, session, 'a');
  EXPECT_TRUE(writer->may_keep_since(since));
  continue_stopped(session);
  session.await("flushed");
  EXPECT_FALSE(writer->may_keep_since(since));

  // Keys that came after the flush wait on the program's line, and stay there once it reads them.
  must(writer->enqueue_record({.bytes = line_of('b')}));
  ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 0; }));
  EXPECT_TRUE(writer->may_keep_since(since));
  continue_stopped(session);
  session.await("read");
  ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) == 0; }));
  EXPECT_TRUE(writer->may_keep_since(since));
  writer->close();
}

// Keys gone by the first look, after a flush that came since they were due, may have been thrown
// away or read: the program's answer settles it, and the writer waits for one that it is to have.
TEST(InputWriter, TakesTheProgramsWordOnKeysGoneAfterAFlush) {
  enum class Word { read, not_read, none };
  for (const auto& [word, expected] :
       {std::pair{Word::read, Reading::read}, std::pair{Word::not_read, Reading::thrown_away},
        std::pair{Word::none, Reading::thrown_away}}) {
    const RecordedSession session(
        "stty raw -echo; echo ready; sleep 0.3; python3 -c 'import termios; "
        "termios.tcflush(0, termios.TCIFLUSH)'; echo flushed; exec cat");
    session.await("ready");
    const LentWriter writer(session);
    const InputWriter::Mark since = writer->input_mark();
    session.await("flushed");
    must(writer->enqueue_record({.bytes = line_of('a')}));
    session.await(line_of('a').substr(0, 66));
    ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) == 0; }));
    const auto answer = word == Word::none ? nullptr : std::make_shared<InputWriter::Answer>();
    auto heard = reading_of(*writer, since, {.answer = answer});
    if (answer) {
      EXPECT_EQ(heard.wait_for(100ms), std::future_status::timeout);
      answer->tell(word == Word::read);
    }
    EXPECT_EQ(heard.get(), expected);
    writer->close();
  }
}

// A program that reads a line and then sets its terminal up throws its input away once the keys
// are gone, which later looks see first: its word settles those keys as at the first look.
TEST(InputWriter, TakesTheProgramsWordOnKeysGoneAfterAFlushSeenLate) {
  for (const bool word : {true, false}) {
    const RecordedSession session(
        "stty raw -echo; echo ready; kill -STOP $$; exec python3 -c 'import os, termios; "
        "os.read(0, 100); termios.tcflush(0, termios.TCIFLUSH); os.write(1, b\"flushed\\n\"); "
        "os.read(0, 100)'");
    session.await("ready");
    const LentWriter writer(session);
    const InputWriter::Mark since = write_unread(*writer, session, 'a');
    const auto answer = std::make_shared<InputWriter::Answer>();
    auto heard = reading_of(*writer, since, {.answer = answer});
    std::this_thread::sleep_for(50ms);  // Looked at, and found unread.
    // No look comes between its read and its flush: one there would rightly find the keys read.
    must(os::write_file(look_hold(), ""));
    continue_stopped(session);
    session.await("flushed");
    must(os::remove_file(look_hold()));
    EXPECT_EQ(heard.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(answer->asked());
    answer->tell(word);
    EXPECT_EQ(heard.get(), word ? Reading::read : Reading::thrown_away);
    writer->close();
  }
}

// A look that comes late, once the program has read its keys, thrown its input away, and gone on to
// run the command that says it is idle, finds a read of that command's pipe beside the read of the
// keys: what the program read cannot tell them from part of them and a file the size of the rest.
// A program that may yet say that it is busy is waited for, since its report after the keys would
// tell; of one known to say nothing, no word comes, and its silence is no throw: the keys are left
// in doubt at once, never typed again.
TEST(InputWriter, LeavesKeysInDoubtThatAProgramWhichSaysNothingReadBesideAPipe) {
  const home::testing::TestHome home;
  const home::Perch perch = home.make_perch("bob");
  for (const bool says_nothing : {true, false}) {
    SCOPED_TRACE(says_nothing);
    const RecordedSession session(
        "stty raw -echo; exec python3 -c 'import os, signal, termios; os.write(1, b\"ready\\n\"); "
        "os.kill(os.getpid(), signal.SIGSTOP); os.read(0, 100); "
        "os.read(os.open(\"/dev/null\", os.O_RDONLY), 100); termios.tcflush(0, termios.TCIFLUSH); "
        "os.write(1, b\"flushed\\n\"); os.read(0, 100)'");
    session.await("ready");
    const LentWriter writer(session, perch);
    const InputWriter::Mark since = write_unread(*writer, session, 'a');
    const auto answer = std::make_shared<InputWriter::Answer>(false, false, says_nothing);
    auto heard =
        reading_of(*writer, since, {.answer = answer, .least_read = least_read_of(line_of('a'))});
    std::this_thread::sleep_for(50ms);  // Looked at, and found unread.
    // No look comes before the flush: one there would rightly find the keys read.
    must(os::write_file(look_hold(), ""));
    continue_stopped(session);
    session.await("flushed");
    must(os::remove_file(look_hold()));
    if (says_nothing) {
      ASSERT_EQ(heard.wait_for(2s), std::future_status::ready);
      EXPECT_EQ(heard.get(), Reading::in_doubt);
    } else {
      EXPECT_EQ(heard.wait_for(500ms), std::future_status::timeout);
    }
    writer->close();
  }
}

// Keys that a program has read before it throws its input away were read, whatever its word said
// before: what it read tells, where it is the process that the terminal reads for. One that read
// only the first key threw the rest away; one that read more than the terminal held read something
// else, as a program does that starts before it sets its terminal up, and one that read as much as
// the keys from a file read nothing of them, nor all of them where it read part of them and a file
// the size of the rest, while one that read them a key at a time read them; and keys that another
// process of the session may have read are left to its word. Nor does its word that it took them
// hold where it read fewer bytes than they hold: the flush took their head, and it read the rest,
// as a program in canonical mode reads the tail of a line whose head was thrown away. One that read
// more, or whose reads are not seen, is believed; never where nobody read the terminal at all.
TEST(InputWriter, TellsFromWhatTheProgramReadWhetherItTookKeysBeforeAFlush) {
  // It may open its terminal by the name /dev/tty (`tty`) before the keys come.
  const auto reads_then_flushes = [](std::string_view reader, std::string_view reads,
                                     bool opens_tty = false) {
    return fmt::format(
        "stty raw -echo; {} python3 -c 'import os, signal, termios; {}os.write(1, b\"ready\\n\"); "
        "os.kill(os.getpid(), signal.SIGSTOP); {}; termios.tcflush(0, "
        "termios.TCIFLUSH); os.write(1, b\"flushed\\n\"); os.read(0, 100)'; :",
        reader, opens_tty ? "tty = os.open(\"/dev/tty\", os.O_RDWR); " : "", reads);
  };
  const std::string line = "os.read(0, 100)", key = "os.read(0, 1)", tty_line = "os.read(tty, 100)",
                    late_tty_line = "os.read(os.open(\"/dev/tty\", os.O_RDWR), 100)",
                    file = "os.read(os.open(\"/dev/zero\", os.O_RDONLY), 4096)",
                    keys_size = "os.read(os.open(\"/dev/zero\", os.O_RDONLY), 67)",
                    rest_size = "os.read(os.open(\"/dev/zero\", os.O_RDONLY), 66)";
  struct Case {
    std::string program;
    bool word;
    Reading expected;
  };
  for (const auto& [program, word, expected] :
       {Case{reads_then_flushes("exec", line), false, Reading::read},
        Case{reads_then_flushes("exec", key), false, Reading::thrown_away},
        Case{reads_then_flushes("exec", file), false, Reading::thrown_away},
        Case{reads_then_flushes("exec", keys_size), false, Reading::thrown_away},
        Case{reads_then_flushes("exec", key + "; " + rest_size), false, Reading::thrown_away},
        // A key at a time, in more reads than the terminal tells of.
        Case{reads_then_flushes("exec", "[" + key + " for _ in range(67)]"), false, Reading::read},
        Case{reads_then_flushes("exec", key), true, Reading::cut},
        Case{reads_then_flushes("exec", file), true, Reading::thrown_away},
        // Through /dev/tty, which the kernel tells of apart, for every terminal at once: only
        // a process that held it open while its keys waited, or may have opened it since, as a
        // prompt for a secret does that opens it once its keys are there, is credited with those
        // reads. One that nobody saw open it reads a file, as above.
        Case{reads_then_flushes("exec", tty_line, true), false, Reading::read},
        Case{reads_then_flushes("exec", late_tty_line), false, Reading::read},
        // A shell that runs the program as its child, as an adapter's script may, is looked
        // through: what the program read tells, as it does of one run in the shell's place.
        Case{reads_then_flushes("", line), false, Reading::read},
        Case{reads_then_flushes("", key), true, Reading::cut},
        Case{reads_then_flushes("", file), true, Reading::thrown_away}}) {
    SCOPED_TRACE(program);
    const RecordedSession session(program);
    session.await("ready");
    const LentWriter writer(session);
    const InputWriter::Mark since = write_unread(*writer, session, 'a');
    const auto answer = std::make_shared<InputWriter::Answer>();
    answer->tell(word);  // As a turn that ended before the program read anything tells it.
    auto heard =
        reading_of(*writer, since, {.answer = answer, .least_read = least_read_of(line_of('a'))});
    std::this_thread::sleep_for(50ms);  // Looked at, and found unread.
    continue_stopped(session, true);
    session.await("flushed");
    EXPECT_EQ(heard.get(), expected);
    writer->close();
  }
}

// Another process of the machine that opens and reads its own terminal through /dev/tty moves
// none of the counts that the writer judges by, while the session's program that does so moves
// them, through the node that the writer watches.
TEST(InputWriter, CountsOnlyThisTestsUseOfDevTty) {
  if (!own_tty) GTEST_SKIP() << "/dev/tty is the machine's node, which other processes use too";
  const auto counts = [] {
    return std::pair(terminal::PtySession::controlling_terminal_opens().value(),
                     terminal::PtySession::controlling_terminal_reads().value());
  };
  const auto before = counts();
  // In the namespace that the test started in, under a terminal of its own; only calls that a
  // child of a process with threads may make.
  const pid_t outside = ::fork();
  ASSERT_GE(outside, 0);
  if (outside == 0) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(2);
    const char* const name = ::ptsname(master);
    if (name == nullptr ||
        ::setns(terminal::testing::machine_mount_namespace(), CLONE_NEWNS) != 0 || ::setsid() < 0) {
      ::_exit(3);
    }
    const int slave = ::open(name, O_RDWR);  // The session's leader takes it for its terminal.
    if (slave < 0 || ::write(master, "x\n", 2) != 2) ::_exit(4);
    for (int time = 0; time < 20; ++time) {
      const int tty = ::open("/dev/tty", O_RDWR);
      char got[8];
      if (tty < 0 || ::read(tty, got, sizeof got) != 2) ::_exit(5);
      ::close(tty);
      if (::write(master, "x\n", 2) != 2) ::_exit(6);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outside, &status, 0), outside);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(counts(), before);

  struct stat watched{};
  ASSERT_EQ(::stat("/dev/tty", &watched), 0);
  const RecordedSession session(
      "stty raw -echo; exec python3 -c 'import os; tty = os.open(\"/dev/tty\", os.O_RDWR); "
      "s = os.fstat(tty); os.write(1, b\"node %d %d ready\\n\" % (s.st_dev, s.st_ino)); "
      "os.read(tty, 100); os.write(1, b\"done\\n\")'");
  session.await("ready");
  EXPECT_NE(session.output().find(fmt::format("node {} {} ready", watched.st_dev, watched.st_ino)),
            std::string::npos)
      << session.output();
  must(session.pty().write_input("a"));
  session.await("done");
  EXPECT_TRUE(wait_until([&] {
    const auto [opens, reads] = counts();
    return opens == before.first + 1 && reads == before.second + 1;
  }));
  EXPECT_EQ(counts(), std::pair(before.first + 1, before.second + 1));
}

// A wrapper seen out of its wait for the program, as while it waits for another child first or
// takes the signal of the program's stop, is looked through again once it waits: what the program
// read tells, not what the wrapper did.
TEST(InputWriter, LooksThroughAWrapperAgainOnceItWaitsForTheProgram) {
  const RecordedSession session(
      "stty raw -echo; sleep 2 & python3 -c 'import os, signal, termios; os.write(1, "
      "b\"ready\\n\"); os.kill(os.getpid(), signal.SIGSTOP); os.read(0, 100); "
      "termios.tcflush(0, termios.TCIFLUSH); os.write(1, b\"flushed\\n\"); os.read(0, 100)' "
      "; :");
  session.await("ready");
  const LentWriter writer(session);
  const InputWriter::Mark since = write_unread(*writer, session, 'a');
  ASSERT_TRUE(since.reads);
  EXPECT_EQ(since.reads->process, session.pty().pid());  // The shell, with `sleep` beside it.
  const auto answer = std::make_shared<InputWriter::Answer>();
  answer->tell(false);
  auto heard =
      reading_of(*writer, since, {.answer = answer, .least_read = least_read_of(line_of('a'))});
  ASSERT_TRUE(
      wait_until([&] { return session.pty().foreground_program() != session.pty().pid(); }));
  std::this_thread::sleep_for(50ms);  // Looked at, and found unread.
  continue_stopped(session, true);
  session.await("flushed");
  EXPECT_EQ(heard.get(), Reading::read);
  writer->close();
}

// A program reads its input in the order it was written: what it read before a flush was the
// first keys', and the keys behind them were thrown away, though it says that it read them, as
// its report for the first would.
TEST(InputWriter, CreditsWhatTheProgramReadToTheKeysWrittenFirst) {
  const RecordedSession session(
      "stty raw -echo; exec python3 -c 'import os, signal, termios; os.write(1, b\"ready\\n\"); "
      "os.kill(os.getpid(), signal.SIGSTOP); os.read(0, 67); termios.tcflush(0, "
      "termios.TCIFLUSH); os.write(1, b\"flushed\\n\"); os.read(0, 100)'");
  session.await("ready");
  const LentWriter writer(session);
  const std::uint64_t least_read = least_read_of(line_of('a'));
  const InputWriter::Mark first = write_unread(*writer, session, 'a');
  auto first_heard = reading_of(*writer, first, {.least_read = least_read});
  const InputWriter::Mark next = writer->input_mark();
  EXPECT_EQ(next.ahead, line_of('a').size());
  must(writer->enqueue_record({.bytes = line_of('b')}));
  // Asked of what was written before the call, as the writer asks once it has written the keys.
  ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 67; }));
  const auto answer = std::make_shared<InputWriter::Answer>();
  answer->tell(true);
  auto next_heard = reading_of(*writer, next, {.answer = answer, .least_read = least_read});
  std::this_thread::sleep_for(50ms);  // Looked at, and found unread.
  continue_stopped(session);
  session.await("flushed");
  EXPECT_EQ(first_heard.get(), Reading::read);
  EXPECT_EQ(next_heard.get(), Reading::thrown_away_behind);
  writer->close();
}

// Whether the program holds /dev/tty open, as the mark of each message tells it: it opens it
// between two messages, and closes it before a third.
TEST(InputWriter, SeesTheProgramOpenAndCloseItsTerminalByName) {
  const RecordedSession session(
      "exec python3 -c 'import os, signal; stop = lambda: os.kill(os.getpid(), signal.SIGSTOP); "
      "os.write(1, b\"ready\\n\"); stop(); tty = os.open(\"/dev/tty\", os.O_RDWR); "
      "os.write(1, b\"opened\\n\"); stop(); os.close(tty); os.write(1, b\"closed\\n\"); "
      "stop()'");
  session.await("ready");
  const LentWriter writer(session);
  const auto holds = [&] {
    const InputWriter::Mark mark = writer->input_mark();
    EXPECT_TRUE(mark.reads);
    return mark.reads && mark.reads->holds_controlling;
  };
  const auto go_on = [&](std::string_view then) {
    continue_stopped(session);
    session.await(then);
  };
  EXPECT_FALSE(holds());
  EXPECT_FALSE(holds());
  go_on("opened");
  EXPECT_TRUE(holds());
  go_on("closed");
  EXPECT_FALSE(holds());
  EXPECT_FALSE(holds());
  continue_stopped(session);
  writer->close();
}

// Read between two looks, which have backed off, as the session closes: read all the same.
TEST(InputWriter, CountsWhatWasReadJustBeforeTheSessionClosedAsRead) {
  std::vector<Reading> told;
  for (int round = 0; round < 3; ++round) {
    const RecordedSession session("stty raw -echo; echo ready; kill -STOP $$; exec cat");
    session.await("ready");
    const LentWriter writer(session);
    must(writer->enqueue_record({.bytes = line_of('c')}));
    ASSERT_TRUE(wait_until([&] { return must(session.pty().unread_input()) > 0; }));
    auto read = reading_of(*writer, writer->input_mark());
    std::this_thread::sleep_for(100ms);

    continue_stopped(session);
    while (must(session.pty().unread_input()) > 0) std::this_thread::yield();
    writer->close();
    told.push_back(read.get());
  }
  EXPECT_EQ(told, std::vector(3, Reading::read));
}

// The descriptors of terminals' own sides that this process holds.
std::size_t terminals_held() {
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    held += std::filesystem::read_symlink(entry.path(), failed).string().starts_with("/dev/pts/");
  }
  return held;
}

// The writer's thread keeps the program's side of the terminal open for the messages that follow
// while it stays, and lets go of it as the session's input closes, which the program's end does:
// the terminal's hang-up then waits for nothing of the writer's.
TEST(InputWriter, LetsGoOfTheProgramsSideAsTheSessionsInputCloses) {
  const RecordedSession session("stty -echo; echo ready; exec cat");
  session.await("ready");
  const std::size_t before = terminals_held();
  const LentWriter writer(session);
  for (const char letter : {'a', 'b'}) {
    const InputWriter::Mark since = writer->input_mark();
    must(writer->enqueue_record({.bytes = line_of(letter)}));
    session.await(line_of(letter).substr(0, 66));
    EXPECT_EQ(reading_of(*writer, since).get(), Reading::read);
  }
  writer->close();
  EXPECT_TRUE(wait_until([&] { return terminals_held() == before; }));
}

// A person's ctrl+z or ctrl+\ goes to the program as a signal while its terminal makes signals of
// them, and reaches no line: the line stays as it was. Once the program turns its signals off, as
// a raw one does, each is a key of the line. The settings are the terminal's own, asked as the
// person types.
TEST(InjectFloor, AKeyThatTheTerminalMakesASignalOfLeavesThePersonsLineAsItWas) {
  const RecordedSession session(
      "trap '' INT QUIT TSTP; echo signals-on; read -r a; stty -isig; echo signals-off; "
      "exec sleep 60");
  const LentWriter writer(session);
  InjectFloor floor("amy", *writer);
  const struct {
    std::string keys;
    bool begun;
  } with_signals[] = {{"\x1a", false}, {"\x1c", false}, {"half", true},
                      {"\x1a", true},  {"\x1c", true},  {"\r", false}},
    without_signals[] = {{"\x1a", true}, {"\r", false}, {"\x1c", true}};
  session.await("signals-on");
  for (const auto& [keys, begun] : with_signals) {
    must(floor.type(keys, true));
    EXPECT_EQ(floor.has_line_begun(), begun) << testing::PrintToString(keys) << " with signals";
  }
  session.await("signals-off");
  for (const auto& [keys, begun] : without_signals) {
    must(floor.type(keys, true));
    EXPECT_EQ(floor.has_line_begun(), begun) << testing::PrintToString(keys) << " raw";
  }
  writer->close();
}

}  // namespace
}  // namespace kiv::broker
