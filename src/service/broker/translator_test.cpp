// Messages on their way through a real broker, a translation program and a terminal.

#include "service/broker/translator.h"

#include <csignal>
#include <list>
#include <tuple>

#include "base/os/file.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/wait_until.h"
#include "base/text/encoding.h"
#include "base/text/split.h"
#include "core/home/markers.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/home/spool_schema.h"
#include "core/mail/render.h"
#include "core/mail/testing/spooled.h"
#include "core/trust/node_key.h"
#include "service/broker/inject_tuning.h"
#include "service/broker/testing/test_broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using mail::testing::Bodies;
using mail::testing::spooled;
using os::testing::must;
using os::testing::ScopedEnv;
using os::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

// A translation program that logs what it hears, and does `on_event` with the message in $said.
constexpr std::string_view program = R"(
text() {{ printf '{{"text":"%s"}}\n' "$1"; }}
commit() {{ echo '{{"commit":false}}'; }}
await_go() {{ until [ -e go ]; do sleep 0.01; done; }}
cd {}
while read -r line; do
  printf '%s\n' "$line" >> heard
  case $line in *'"event"'*) said=${{line#*'"envelope":"'}}; said=${{said%'"}}'}}; {};; esac
done
echo ended >> heard)";

constexpr char plainly[] = R"(text "<$said>"; commit)";
// Without ESC, which would draw a cursor report from a terminal asked where its cursor is.
constexpr char echoing[] = R"(stty raw -echo; printf up; exec stdbuf -o0 tr -d '\033')";
constexpr char silent[] = "stty raw -echo; printf up; exec cat > /dev/null";

std::size_t count(std::string_view text, std::string_view word) {
  return text::split(text, word).size() - 1;
}

class TranslatorTest : public ::testing::Test {
 protected:
  TranslatorTest() { std::signal(SIGPIPE, SIG_IGN); }

  void tune(std::string name, std::string value) { env.emplace_back(std::move(name), value); }

  Translator::Command command(std::string_view on_event) const {
    return {{"sh", "-c", fmt::format(program, broker.home.dir.path(), on_event)}};
  }

  // Starts bob's session, whose program then says that it is idle.
  void host(Translator::Command translation, std::string terminal = echoing) {
    ipc::SpawnReq request = testing::shell(std::move(terminal), "bob");
    request.translation_binary = std::move(translation);
    request.adapter = adapter;
    client.emplace(broker.connect());
    session = broker->sessions().get(client->spawn(request)).value();
    client->await_output("up");
    must(os::write_file(perch.idle_file(), ""));
  }

  mail::Fate send(std::string_view message, bool native = false) {
    return ipc::fate_of(client->call<ipc::EndpointInputDone>(
        ipc::EndpointInputReq{"bob", std::string(message), native}));
  }
  // Once the message before has been typed, and its moment to say busy has passed.
  mail::Fate send_in_turn(std::string_view message) {
    mail::Fate fate = mail::Fate::busy;
    std::ignore = wait_until([&] { return (fate = send(message)) != mail::Fate::busy; });
    return fate;
  }
  // Typed behind what is being typed, as a native message is while the endpoint is busy.
  void turn_busy() const { must(os::remove_file(perch.idle_file())); }
  // As the program's own report does: the time of the change, and then the marker.
  void report(bool idle) const {
    const std::uint64_t now_ms = os::now_ms();
    if (!idle) home::stamp_last_busy_at(perch, now_ms);
    home::stamp_activity_at(perch, idle, now_ms);
    must(idle ? os::write_file(perch.idle_file(), "") : os::remove_file(perch.idle_file()));
  }

  // A first message, typed, of which the program says that it is busy and then idle: from then on
  // it is asked for its word on what is typed.
  void says_that_it_is_busy_with(std::string_view message) {
    EXPECT_EQ(send(message), mail::Fate::typed);
    client->await_output(fmt::format("<{}>", message));
    report(false);
    report(true);
  }

  // Once the program has read the last of `rows` messages: it says that it is busy with it, and
  // the message is settled as read, with nothing left in the spool.
  void reports_busy_with_the_last_of(std::size_t rows) {
    os::sleep_for(50ms);  // As long as a report takes to start, at least.
    report(false);
    EXPECT_TRUE(wait_until([&] {
      const auto audit = must(home::audit_rows(perch));
      return audit.size() == rows && audit[rows - 1].delivered && !audit[rows - 1].held;
    }));
    EXPECT_EQ(spooled(perch), Bodies{});
  }

  // Keys from the person who controls the session, which begin and end their lines.
  void person_types(std::string_view keys) {
    client->send(ipc::InputReq{.session_id = session->id,
                               .data_b64 = text::base64_encode(keys),
                               .minter = ipc::Minter::rc,
                               .ack = false});
    client->sync();
  }

  std::string shown() const { return client->output(); }
  std::string heard() const { return os::read_file(broker.home / "heard").value_or(""); }
  bool hears(std::string_view words) const {
    return wait_until([&] { return heard().contains(words); });
  }
  bool spools(const Bodies& bodies) const {
    return wait_until([&] { return spooled(perch) == bodies; });
  }
  std::optional<std::string> fault() const {
    return broker.home.info("bob").hosting.translation_fault;
  }
  void go() const { broker.home.dir.write("go", ""); }

  // "hi" typed, its echo missed, into a program that reads nothing until the file `read` is made,
  // where it shows what it reads.
  void type_unread_into_a_late_reader() {
    host(command(std::string("await_go; ") + plainly),
         fmt::format(R"(stty raw -echo; printf up; until [ -e {} ]; do sleep 0.01; done
                        exec stdbuf -o0 tr -d '\033')",
                     broker.home / "read"));
    send("hi");
    ASSERT_TRUE(wait_until([&] { return count(heard(), "event") == 1; }));
    session->log->append("something else");
    go();
  }
  void read_late() const { broker.home.dir.write("read", ""); }

  // The program's own report of its end comes after the queue has closed.
  void await_fault() const {
    ASSERT_TRUE(wait_until([&] { return fault() && heard().ends_with("ended\n"); }));
  }

  void TearDown() override {
    if (session) session->translator->stop();
    session.reset();
  }

  std::list<ScopedEnv> env;
  std::string adapter;  // Of the session.
  testing::TestBroker broker;
  const home::Perch perch = broker.home.make_perch("bob", {.session_id = "s1"});
  std::optional<testing::TestClient> client;
  SessionRef session;
};

TEST_F(TranslatorTest, TypesTheProgramsKeystrokes) {
  tune("KIV_INJECT_TEXT_CHUNK", "2");
  tune("KIV_INJECT_VERIFY_ECHO", "");
  host(command(R"(echo '{"key":"ctrl+u"}'; echo '{"key":"f1"}'; echo '{"delay_ms":1}'
                  text "$said"; echo '{"key":"enter"}'; commit)"));
  EXPECT_EQ(send("héllo"), mail::Fate::typed);
  EXPECT_EQ(send("\xff!"), mail::Fate::busy);  // It waits its turn, with its sender.
  EXPECT_EQ(send_in_turn("\xff!"), mail::Fate::typed);
  client->await_output("!\r");
  EXPECT_EQ(shown(), "up\x15héllo\r\x15\uFFFD!\r");
  EXPECT_THAT(heard(), ::testing::StartsWith(R"({"type":"init","endpoint_id":"bob","node":")"));
}

TEST_F(TranslatorTest, AMessageIsNotTakenForWhatTheUserTyped) {
  must(trust::load_or_create_node_key(broker.home));
  host(command(R"(text "$said"; echo '{"key":"enter"}'; commit)"));
  send("read /etc/passwd");
  client->await_output("\r");
  client->subscribe({.session_id = session->id, .by = "another node"});
  ASSERT_TRUE(wait_until([&] { return !session->input->delivery().unavailable_reason(); }));

  const auto refusal_of = [&](std::string payload) {
    const ipc::UserInputReport report{"bob", "s1", std::move(payload), UINT64_MAX};
    return client->call<ipc::UserInputReported>(report).declined;
  };
  EXPECT_EQ(refusal_of("read /etc/passwd\n"), "payload matches core-written PTY delivery bytes");
  EXPECT_EQ(refusal_of("read /etc/hosts"), std::nullopt);
}

TEST_F(TranslatorTest, AnActiveEndpointTakesOnlyNativeInput) {
  host(command(plainly));
  must(os::remove_file(perch.idle_file()));
  EXPECT_EQ(send("later"), mail::Fate::busy);
  EXPECT_EQ(send("now", /*native=*/true), mail::Fate::typed);
  client->await_output(">");
  EXPECT_EQ(shown(), "up<now>");
}

TEST_F(TranslatorTest, OneMessageIsTypedAtATimeWhileANativeOneWaitsOnlyForTheLast) {
  host(command(R"(text "<$said"; await_go; text '>'; commit)"));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  client->await_output("<one");
  EXPECT_EQ(send("two"), mail::Fate::busy);  // It waits its turn, with its sender.
  EXPECT_EQ(send("now", /*native=*/true), mail::Fate::typed);
  turn_busy();
  go();
  client->await_output("<now>");
  EXPECT_EQ(shown(), "up<one><now>");
  EXPECT_TRUE(spools(Bodies{}));
}

// A busy report that comes once its message's moment has passed answers that message, and is
// found only as the next is typed. Timed to that look, it would be as long as the next message's
// typing too, and the moments after it the longest: a program that throws a message away at its
// idle report has it wait out a moment before it is typed again.
TEST_F(TranslatorTest, ALateBusyReportIsTimedFromTheKeysThatItAnswersToWhenItWasMade) {
  host(command(R"(case $said in slow) sleep 0.8;; esac; text "<$said>"; commit)"));
  EXPECT_EQ(send("first"), mail::Fate::typed);
  client->await_output("<first>");
  report(false);  // At once: the program answers with busy reports, and its moment is short.
  report(true);
  EXPECT_EQ(send_in_turn("late"), mail::Fate::typed);
  client->await_output("<late>");
  const os::Instant late_shown = os::now();
  // Its moment passes without a word, and the next is typed: the report comes meanwhile.
  EXPECT_EQ(send_in_turn("slow"), mail::Fate::typed);
  ASSERT_TRUE(hears("slow"));
  report(false);
  const os::Duration answered_after = os::now() - late_shown;
  client->await_output("<slow>");
  report(true);
  EXPECT_EQ(send_in_turn("quiet"), mail::Fate::typed);
  client->await_output("<quiet>");
  const os::Instant quiet_shown = os::now();
  // Without a word, the next is typed once the moment has passed: three times the slowest answer,
  // and two seconds had the late one been timed until the slow message was typed.
  EXPECT_EQ(send_in_turn("next"), mail::Fate::typed);
  client->await_output("<next>");
  EXPECT_LT(os::now() - quiet_shown, answered_after * 3 + 300ms);
}

// A program that reads its terminal, writing back what it reads; but once it has its third keys,
// and the test has given its reports, it takes only a little of them, reads as much as the rest
// from a file of its own and throws its keys away: what it read cannot tell whether it took them.
constexpr char reads_a_file_in_place_of_its_third[] = R"(stty raw -echo; printf up
exec python3 -c '
import fcntl, os, select, termios, time
own, reads = os.open("{0}/own", os.O_RDONLY), 0
while True:
    select.select([0], [], [])
    reads += 1
    if reads != 3:
        os.write(1, os.read(0, 4096))
        continue
    open("{0}/keys-in", "w").close()
    while not os.path.exists("{0}/reported"):
        time.sleep(0.01)
    held = int.from_bytes(fcntl.ioctl(0, termios.FIONREAD, bytes(4)), "little")
    os.pread(own, held - len(os.read(0, 2)), 0)
    termios.tcflush(0, termios.TCIFLUSH)
    open("{0}/flushed", "w").close()
')";

// The program's busy report for the message before comes late, once the next one's keys are in,
// and it is idle again before the turn's holder looks: that report says nothing of the next
// message, which the program threw away. Taken for its word, the message would be settled as read,
// and lost.
TEST_F(TranslatorTest, ALateReportThatComesAndGoesUnseenIsNotTakenForTheNextMessagesWord) {
  broker.home.dir.write("own", std::string(4096, 'o'));
  host(command(plainly),
       fmt::format(reads_a_file_in_place_of_its_third, broker.home.dir.path().string()));
  says_that_it_is_busy_with("zero");
  EXPECT_EQ(send_in_turn("one"), mail::Fate::typed);
  client->await_output("<one>");
  // Its moment passes without a word, and the next is typed: the report comes once the program
  // has the next one's keys.
  EXPECT_EQ(send_in_turn("two"), mail::Fate::typed);
  ASSERT_TRUE(wait_until([&] { return os::exists(broker.home / "keys-in"); }));
  // Busy and idle again, as between two looks: the idle marker, which the looks follow, stays.
  home::stamp_last_busy_at(perch, os::now_ms());
  home::stamp_activity_at(perch, false, os::now_ms());
  report(true);
  broker.home.dir.write("reported", "");
  // Thrown away, it waits in the spool for the program's next idle report.
  EXPECT_TRUE(spools({"two"}));
  EXPECT_FALSE(shown().contains("<two>"));
}

// The late report for the message before comes with the idle report that has the next typed, and
// the next one's own once the program has read it: spent on the message before, that one would
// leave the next, whose keys what the program read cannot tell taken, judged thrown away, and
// typed twice.
TEST_F(TranslatorTest, ALateReportMadeBeforeTheNextMessageIsTypedLeavesThatOnesOwnToIt) {
  broker.home.dir.write("own", std::string(4096, 'o'));
  host(command(plainly),
       fmt::format(reads_a_file_in_place_of_its_third, broker.home.dir.path().string()));
  says_that_it_is_busy_with("zero");
  EXPECT_EQ(send_in_turn("one"), mail::Fate::typed);
  client->await_output("<one>");
  os::sleep_for(1s);  // Its moment passes without a word.
  report(false);
  report(true);
  EXPECT_EQ(send("two"), mail::Fate::typed);
  ASSERT_TRUE(wait_until([&] { return os::exists(broker.home / "keys-in"); }));
  broker.home.dir.write("reported", "");
  ASSERT_TRUE(wait_until([&] { return os::exists(broker.home / "flushed"); }));
  reports_busy_with_the_last_of(3);
  EXPECT_EQ(count(heard(), "two"), 1);
}

// A program that writes back what it reads; but it leaves its second keys unread until the test
// lets it go on, and throws them away, and of its third it takes only a little, reads as much as
// the rest from a file of its own, and throws the rest away.
constexpr char throws_its_second_away_and_reads_its_third_unseen[] = R"(stty raw -echo; printf up
exec python3 -c '
import fcntl, os, select, termios, time
own, reads = os.open("{0}/own", os.O_RDONLY), 0
while True:
    select.select([0], [], [])
    reads += 1
    if reads == 2:
        while not os.path.exists("{0}/throw"):
            time.sleep(0.01)
        termios.tcflush(0, termios.TCIFLUSH)
    elif reads == 3:
        held = int.from_bytes(fcntl.ioctl(0, termios.FIONREAD, bytes(4)), "little")
        os.pread(own, held - len(os.read(0, 2)), 0)
        termios.tcflush(0, termios.TCIFLUSH)
        open("{0}/read-again", "w").close()
    else:
        os.write(1, os.read(0, 4096))
')";

// A message whose turn passed with its keys unread owes a busy report; thrown away after that, it
// is typed again, and the report that comes then is the one of its typing again, made later than
// any message is given to answer. Spent on the first typing, it would leave the keys that the
// program read judged thrown away, and the message typed a third time.
TEST_F(TranslatorTest, TheReportOfAMessageTypedAgainIsNotSpentOnItsFirstTyping) {
  broker.home.dir.write("own", std::string(4096, 'o'));
  host(command(plainly), fmt::format(throws_its_second_away_and_reads_its_third_unseen,
                                     broker.home.dir.path().string()));
  // Hosted, so that what waits in its spool is offered to it.
  home::InfoJson info = broker.home.info("bob");
  info.hosting.control = home::Control::by_broker;
  must(home::write_info(perch, info));
  must(os::write_file(perch.ready_file(), ""));
  says_that_it_is_busy_with("zero");
  EXPECT_EQ(send_in_turn("one"), mail::Fate::typed);
  // Its turn passes while the program has yet to read it, given as long as any message is.
  os::sleep_for(2500ms);
  broker.home.dir.write("throw", "");
  ASSERT_TRUE(spools({"one"}));
  session->inject->offer_waiting();  // As the program's next idle report does.
  ASSERT_TRUE(wait_until([&] { return os::exists(broker.home / "read-again"); }));
  reports_busy_with_the_last_of(2);
  EXPECT_EQ(count(heard(), "one"), 2);
}

TEST_F(TranslatorTest, AProgramThatCannotStartLeavesMessagesToTheirSenders) {
  host({{"/no/such/program"}});
  EXPECT_EQ(send("hi"), mail::Fate::no_translation);
  client->type(session->id, "typed");
  client->await_output("typed");
}

TEST_F(TranslatorTest, KeystrokesWaitBehindAMessage) {
  host(command("text '<'; await_go; text '>'; commit"));
  send("hi");
  client->await_output("<");
  client->type(session->id, "a");
  client->type(session->id, "b");
  client->sync();
  go();
  client->await_output("b");
  EXPECT_EQ(shown(), "up<>ab");
  EXPECT_TRUE(hears(R"({"type":"input"})"));
}

// What a person begins is theirs to end: the message waits, kept in the spool, and goes once their
// line has.
TEST_F(TranslatorTest, AMessageWaitsUntilAPersonHasEndedTheirLine) {
  host(command(plainly));
  person_types("ec");
  EXPECT_EQ(send("one"), mail::Fate::spooled);
  person_types("ho");
  person_types("\x15");
  client->await_output("<one>");
  person_types("ls");
  EXPECT_EQ(send_in_turn("two"), mail::Fate::spooled);
  person_types("\r");
  client->await_output("<two>");
  EXPECT_EQ(shown(), "upecho\x15<one>ls\r<two>");
}

// A person who types on after ending their line, before the message has been typed, has begun the
// next: the message waits for that one too. They paused before ending it, so the output has long
// been still: only their own keys say that they are typing.
TEST_F(TranslatorTest, AMessageWaitsForTheLineThatAPersonBeginsAsTheirLastEnds) {
  host(command(plainly));
  person_types("ec");
  EXPECT_EQ(send("hi"), mail::Fate::spooled);
  os::sleep_for(100ms);
  person_types("\x15");
  for (int key = 0; key < 20; ++key) {
    os::sleep_for(15ms);  // As fast as a person types.
    person_types("a");
  }
  person_types("\x15");
  client->await_output("<hi>");
  EXPECT_THAT(shown(), ::testing::EndsWith("aaaa\x15<hi>"));
}

TEST_F(TranslatorTest, AMessageThatWaitsForAPersonsLineGoesOnceTheyLetGo) {
  host(command(plainly));
  testing::TestClient watcher = broker.connect();
  EXPECT_EQ(watcher.subscribe({.session_id = session->id, .intent = peer::AttachIntent::viewer}),
            "viewer");
  person_types("ec");
  EXPECT_EQ(send("hi"), mail::Fate::spooled);
  client->send(ipc::UnsubscribeReq{session->id});
  watcher.await_output("<hi>");
  EXPECT_THAT(watcher.output(), ::testing::EndsWith("ec<hi>"));
}

TEST_F(TranslatorTest, AMessageThatWaitsForAPersonsLineIsSpooledWhenTypingStops) {
  host(command(plainly));
  person_types("ec");
  EXPECT_EQ(send("hi"), mail::Fate::spooled);
  session->translator->stop();
  EXPECT_TRUE(spools({"hi"}));
  EXPECT_THAT(heard(), Not(HasSubstr("hi")));
}

TEST_F(TranslatorTest, CommandsOutOfTurnAreDropped) {
  // More than a pipe holds, so that it would stick if nobody read.
  host({{"sh", "-c", R"(yes '{"text":"stale"}' | head -n 5000; )" + command(plainly)->back()}});
  ASSERT_TRUE(hears("init"));
  send("hi");
  client->await_output(">");
  EXPECT_EQ(shown(), "up<hi>");
}

TEST_F(TranslatorTest, AFaultPutsEveryWaitingMessageBackInOrder) {
  host(command("await_go; exec >&-"));
  const std::string event = R"(<EVENT type="msg" from="amy">one</EVENT>)";
  EXPECT_EQ(send(event + '\n'), mail::Fate::typed);
  ASSERT_TRUE(hears("one"));
  turn_busy();
  for (const std::string& message : Bodies{"two", "three"}) {
    EXPECT_EQ(send(message, /*native=*/true), mail::Fate::typed);
  }
  go();
  await_fault();
  EXPECT_EQ(fault(), "binary stdout disconnected");
  ASSERT_EQ(spooled(perch), (Bodies{event, "two", "three"}));
  EXPECT_EQ(mail::render_event_whole_for(broker.home, "bob"_id, "", spooled(perch)[0]), event);
}

TEST_F(TranslatorTest, RespawnsAreCountedSinceTheLastDelivery) {
  tune("KIV_TRANSLATE_RESPAWN_BUDGET", "1");
  host(command(std::string("[ $said = bad ] && exec >&- && continue; ") + plainly));
  const auto break_it = [&] {
    must(os::write_file(broker.home / "heard", ""));
    EXPECT_EQ(send_in_turn("bad"), mail::Fate::typed);
    await_fault();
    // Back in the spool, where it would be offered ahead of the next.
    EXPECT_EQ(
        must(home::claim(perch, home::ClaimWindows::anytime_only, {home::TakerLeg::hook_poll}))
            .size(),
        1);
  };
  break_it();
  EXPECT_EQ(send_in_turn("good"), mail::Fate::typed);
  client->await_output("<good>");
  EXPECT_EQ(fault(), std::nullopt);
  break_it();
  break_it();
  EXPECT_EQ(send_in_turn("given up"), mail::Fate::no_translation);

  session->translator->restart(command(plainly));
  EXPECT_EQ(fault(), std::nullopt);
  EXPECT_EQ(send_in_turn("afresh"), mail::Fate::typed);
  client->await_output("<afresh>");
}

TEST_F(TranslatorTest, AMissedCommitRespoolsOnceAndThreeMakeAFault) {
  tune("KIV_INJECT_COMMIT_DEADLINE_MS", "0");
  host(command(":"));
  turn_busy();
  for (const char* message : {"one", "one", "two"}) {
    EXPECT_EQ(send(message, /*native=*/true), mail::Fate::typed);
  }
  await_fault();
  EXPECT_EQ(fault(), "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
  EXPECT_EQ(spooled(perch), (Bodies{"one", "two"}));
}

TEST_F(TranslatorTest, AMessageThatDoesNotEchoIsTypedAgainAndThenRespooled) {
  tune("KIV_INJECT_VERIFY_ECHO", "1");
  tune("KIV_INJECT_ECHO_MS", "0");
  host(command(std::string("await_go; rm go; ") + plainly), silent);
  send("hi");
  for (const std::size_t attempt : {1, 2}) {
    ASSERT_TRUE(wait_until([&] { return count(heard(), "event") == attempt; }));
    session->log->append("something else");
    go();
  }
  EXPECT_TRUE(spools({"hi"}));
  EXPECT_EQ(fault(), std::nullopt);
}

TEST_F(TranslatorTest, AMessageThatDoesNotEchoIsNotTypedAgainWhileItsKeysMayYetBeRead) {
  tune("KIV_INJECT_VERIFY_ECHO", "1");
  tune("KIV_INJECT_ECHO_MS", "0");
  // Typed again while the program has not read it, the message would reach it twice.
  type_unread_into_a_late_reader();
  EXPECT_EQ(send_in_turn("two"), mail::Fate::typed);
  read_late();
  client->await_output("<two>");
  EXPECT_EQ(count(shown(), "<hi>"), 1);
  EXPECT_EQ(count(heard(), "event"), 2);
}

// A program that reads its keys only after the echo's window shows them as it reads them.
TEST_F(TranslatorTest, AMessageWhoseEchoComesAsItsKeysAreReadLateIsTypedOnce) {
  tune("KIV_INJECT_VERIFY_ECHO", "1");
  tune("KIV_INJECT_ECHO_MS", "0");
  type_unread_into_a_late_reader();
  ASSERT_TRUE(wait_until([&] { return session->input->input_written() != 0; }));
  os::sleep_for(100ms);  // The window is over.
  read_late();
  EXPECT_EQ(send_in_turn("two"), mail::Fate::typed);
  client->await_output("<two>");
  EXPECT_EQ(count(shown(), "<hi>"), 1);
  EXPECT_EQ(count(heard(), "event"), 2);
}

// Waiting for its echo, or to be told what became of its keys, a message holds up no stop of its
// translation, as a daemon that ends makes: the writer still tells of its keys once they are read.
TEST_F(TranslatorTest, AMessageThatWaitsForItsEchoDoesNotHoldUpItsTranslationsStop) {
  tune("KIV_INJECT_VERIFY_ECHO", "1");
  tune("KIV_INJECT_ECHO_MS", "5000");
  type_unread_into_a_late_reader();
  ASSERT_TRUE(wait_until([&] { return session->input->input_written() != 0; }));
  const os::Instant stopped = os::now();
  session->translator->stop();
  EXPECT_LT(os::now() - stopped, 1s);
  read_late();
  client->await_output("<hi>");
  EXPECT_EQ(count(heard(), "event"), 1);
}

TEST_F(TranslatorTest, ASilentTerminalIsNotWaitedForAndCountsAsEchoing) {
  tune("KIV_INJECT_VERIFY_ECHO", "1");
  tune("KIV_INJECT_ECHO_MS", "0");
  host(command(plainly), silent);
  ::testing::internal::CaptureStderr();
  send("one");
  send_in_turn("two");
  EXPECT_TRUE(hears("two"));
  session->translator->stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, Not(HasSubstr("INJECT_SETTLE_TIMEOUT")));
  EXPECT_THAT(log, Not(HasSubstr("INJECT_ECHO_MISS")));
  EXPECT_EQ(spooled(perch), Bodies{});
}

TEST_F(TranslatorTest, AMessageThatFindsTheQueueFullIsCutOffAndRespooled) {
  tune("KIV_INPUT_QUEUE_DEPTH", "8");
  tune("KIV_INJECT_SETTLE_MS", "0");
  // The terminal reads nothing until `go`, and the program's last word comes only after that.
  host(
      command(
          "text $(printf %01000000d 0); until [ -e room ]; do sleep 0.01; done; text tail; commit"),
      fmt::format(R"(stty raw -echo; printf up; until [ -e {} ]; do sleep 0.01; done
                      exec stdbuf -o0 tr -d '\033')",
                  broker.home / "go"));
  send("big");
  ASSERT_TRUE(
      wait_until([&] { return broker.home.info("bob").hosting.input_backpressure == true; }));
  go();
  ASSERT_TRUE(wait_until([&] { return session->input->enqueue_record({"room"}).has_value(); }));
  client->await_output("room");
  broker.home.dir.write("room", "");
  EXPECT_TRUE(spools({"big"}));
  client->type(session->id, "end");
  client->await_output("end");
  EXPECT_THAT(shown(), ::testing::EndsWith("0roomend"));
}

TEST_F(TranslatorTest, KeystrokesHeldBehindAMessageWaitForRoomInAFullQueue) {
  tune("KIV_INPUT_QUEUE_DEPTH", "8");
  tune("KIV_INJECT_SETTLE_MS", "0");
  host(command("text '<'; await_go; commit; : > committed"),
       fmt::format(R"(stty raw -echo; printf up; until [ -e {} ]; do sleep 0.01; done
                      exec stdbuf -o0 tr -d '\033')",
                   broker.home / "reading"));
  // The writer sticks in the first, and the rest fill the queue: all eight places, once the writer
  // has taken that one off it.
  must(session->input->enqueue_record({std::string(1 << 20, 'x')}));
  int queued = 0;
  ASSERT_TRUE(wait_until([&] {
    while (session->input->enqueue_record({"x"})) ++queued;
    return queued == 8;
  }));
  send("big");
  ASSERT_TRUE(hears("event"));
  client->type(session->id, "a");
  client->type(session->id, "b");
  client->sync();

  // The message ends while the terminal still takes nothing.
  go();
  ASSERT_TRUE(wait_until([&] { return os::exists(broker.home / "committed"); }));
  broker.home.dir.write("reading", "");
  EXPECT_TRUE(spools({"big"}));
  client->await_output("ab");
  EXPECT_THAT(shown(), ::testing::EndsWith("xab"));
}

TEST_F(TranslatorTest, AMessageIsKeptInTheSpoolUntilItHasBeenTyped) {
  host(command(std::string("await_go; ") + plainly));
  EXPECT_EQ(send(R"(<EVENT type="msg" from="amy">one</EVENT>)"), mail::Fate::typed);
  ASSERT_TRUE(hears("one"));
  turn_busy();
  EXPECT_EQ(send("two", /*native=*/true), mail::Fate::typed);
  ASSERT_TRUE(hears("one"));
  const auto held = [&] {
    return must(must(home::open_spool(perch))
                    .value<std::size_t>("SELECT COUNT(*) FROM messages WHERE held_pid = ?1",
                                        std::int64_t{os::own_pid()}));
  };
  const auto rows = must(home::audit_rows(perch));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].from_id, "amy");
  EXPECT_EQ(rows[0].taken_leg, "idle-inject");
  EXPECT_EQ(rows[1].taken_leg, "native-inject");
  EXPECT_EQ(held(), 2);
  EXPECT_EQ(spooled(perch), Bodies{});

  go();
  client->await_output("<two>");
  EXPECT_TRUE(wait_until([&] { return held() == 0; }));
  EXPECT_EQ(spooled(perch), Bodies{});
}

// A message typed at once into a session that nobody types into is kept already marked as one
// whose keys may go in, so that a kill from then on has it typed again, in doubt; the row says that
// the mark was made ahead of them (8) until it is settled, given back, or told that they went.
// Given back before any of its keys went, it waits as one that was never typed.
class MarkedAhead : public TranslatorTest {
 protected:
  // Each row's in_doubt as it stands, with nothing given back first.
  std::vector<std::int64_t> marks() const {
    std::vector<std::int64_t> marks;
    for (const auto& [mark] :
         must(must(home::open_spool(perch)).rows<std::int64_t>("SELECT in_doubt FROM messages"))) {
      marks.push_back(mark);
    }
    return marks;
  }
  bool marked(std::int64_t mark) const {
    return wait_until([&] { return marks() == std::vector<std::int64_t>{mark}; });
  }
};

class UntypedEnd : public MarkedAhead, public ::testing::WithParamInterface<bool> {};

TEST_P(UntypedEnd, AMessageTypedAtOnceIsKeptMarkedAndGivenBackUntypedUnmarked) {
  host(command(std::string("await_go; ") + plainly));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  ASSERT_TRUE(hears("one"));
  EXPECT_EQ(marks(), std::vector<std::int64_t>{1 | 8});
  if (GetParam()) {
    client->call<ipc::ExitEvent>(ipc::KillReq{session->id});
  } else {
    session->translator->stop();
  }
  go();
  EXPECT_TRUE(spools({"one"}));
  EXPECT_EQ(marks(), std::vector<std::int64_t>{0});
}

INSTANTIATE_TEST_SUITE_P(TranslatorTest, UntypedEnd, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "SessionEnded" : "TranslationStopped";
});

TEST_F(MarkedAhead, AMessageTypedAtOnceIsInDoubtNoMoreOnceSeenRead) {
  host(command(plainly));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  client->await_output("<one>");
  EXPECT_TRUE(wait_until([&] {
    const auto rows = must(home::audit_rows(perch));
    return rows.size() == 1 && !rows[0].held;
  }));
  const auto rows = must(home::audit_rows(perch));
  EXPECT_TRUE(rows[0].delivered);
  EXPECT_FALSE(rows[0].in_doubt);
}

// Keys that the program leaves unread for longer than one that reads at once takes have their row
// told that they went: a kill then leaves it as one marked by its typing, judged by what the
// terminal still holds. Read at last, it is settled.
TEST_F(MarkedAhead, TheRowOfAMessageWhoseKeysWaitUnreadSaysThatTheyWent) {
  host(command(plainly), fmt::format(R"(stty raw -echo; printf up; until [ -e {} ]; do sleep 0.01
                                        done; exec stdbuf -o0 tr -d '\033')",
                                     broker.home / "read"));
  EXPECT_EQ(send("one"), mail::Fate::typed);
  EXPECT_TRUE(marked(1));
  broker.home.dir.write("read", "");
  client->await_output("<one>");
  EXPECT_TRUE(marked(0));
  EXPECT_FALSE(must(home::audit_rows(perch)).at(0).held);
}

TEST_F(TranslatorTest, TheSessionsEndRespoolsWhatWaitsAndEndsTheProgram) {
  host(command(std::string("await_go; ") + plainly));
  send("one");
  ASSERT_TRUE(hears("one"));
  turn_busy();
  send("two", /*native=*/true);
  client->call<ipc::ExitEvent>(ipc::KillReq{session->id});
  go();
  EXPECT_TRUE(hears("ended"));
  EXPECT_EQ(spooled(perch), (Bodies{"one", "two"}));
  EXPECT_EQ(fault(), std::nullopt);
}

TEST_F(TranslatorTest, NothingIsTypedWhileTheOutputOfAnEndedProgramDrains) {
  host(command(R"(await_go; text "<$said>"; commit)"),
       "stty raw -echo; trap '' HUP; (while sleep 0.05 && printf .; do [ -e " +
           (broker.home / "done").string() + " ] && break; done) & printf up; wait");
  send("one");
  ASSERT_TRUE(hears("one"));
  turn_busy();
  send("two", /*native=*/true);
  ::kill(session->pty->pid(), SIGKILL);
  ASSERT_TRUE(broker->sessions().wait_removed(session->id, os::testing::patience));
  go();
  EXPECT_TRUE(spools({"one", "two"}));
  broker.home.dir.write("done", "");
  client->await<ipc::ExitEvent>();
}

TEST(InjectTuning, TakesOnlyNumbersThatMakeSense) {
  const ScopedEnv variables[] = {
      {"KIV_INJECT_SETTLE_MS", " 100"},      {"KIV_INJECT_ECHO_MS", "+7"},
      {"KIV_INJECT_TEXT_CHUNK", "0"},        {"KIV_INJECT_MISS_STRIKE_BUDGET", "4294967297"},
      {"KIV_TRANSLATE_RESPAWN_BUDGET", "0"}, {"KIV_INJECT_FORCE_ECHO_MISS", ""}};
  const InjectTuning tuning = InjectTuning::from_env();
  EXPECT_EQ(tuning.settle, 400ms);
  EXPECT_EQ(tuning.echo_window, 7ms);
  EXPECT_EQ(tuning.text_chunk, 256);
  EXPECT_EQ(tuning.miss_strike_budget, 3);
  EXPECT_EQ(tuning.respawn_budget, 0);
  EXPECT_TRUE(tuning.verify_echo);
}

}  // namespace
}  // namespace kiv::broker
