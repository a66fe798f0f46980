#include "service/broker/translation_child.h"

#include <csignal>

#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/poll.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::broker {
namespace {

using namespace std::literals;
using os::testing::FailsWith;
using os::testing::must;
using ::testing::ElementsAre;

std::unique_ptr<TranslationChild> run(std::string script) {
  std::signal(SIGPIPE, SIG_IGN);
  return must(TranslationChild::spawn({"sh", "-c", std::move(script)}));
}

std::vector<std::string> all_commands(TranslationChild& child) {
  std::vector<std::string> lines;
  while (const auto command = child.receive(20s)) lines.push_back(json::write(*command));
  return lines;
}

TEST(KeyToBytes, KnowsNamesControlKeysAndSingleCharacters) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"ENTER", "\r"}, {"PgDn", "\x1b[6~"}, {" Ctrl+C ", "\x03"}, {"c-[", "\x1b"},
      {"c-_", "\x1f"}, {"c-?", "\x7f"},     {"c-@", "\0"s},       {"ctrl+space", "\0"s},
      {"A", "A"},      {"é", "é"},          {"ctrl+", {}},        {"ctrl+ab", {}},
      {"c-`", {}},     {"c-1", {}},         {"f1", {}},           {" ", {}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(key_to_bytes(name), bytes) << name;
}

TEST(TranslationChild, ReadsCommandsAndReportsOtherLines) {
  const auto child = run(R"(printf '%s\r\n' '{"text":"t","key":"k"}' ' ' '{"delay_ms":-1}' \
      '["k"]' '{"key":"a","key":"b"}' '{"key":1,"text":"t"}' '{"delay_ms":5}'
      printf '{"commit":false}')");
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(all_commands(*child), ElementsAre(R"({"key":"k"})", R"({"text":"t"})",
                                                R"({"delay_ms":5})", R"({"commit":false})"));
  const auto bad = [](std::string_view line) {
    return fmt::format(
        "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {}\n",
        line);
  };
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            bad(R"({"delay_ms":-1})") + bad(R"(["k"])") + bad(R"({"key":"a","key":"b"})"));

  EXPECT_THAT(all_commands(*run(R"(printf '{"key":"a"}\n\377\n{"key":"b"}\n')")),
              ElementsAre(R"({"key":"a"})"));
}

TEST(TranslationChild, WhatALateCommitEndsIsNotTakenForTheNextAnswer) {
  // Owed once each, the first commit and what comes before it answer events already given up.
  const auto child = run(R"(printf '%s\n' '{"key":"a"}' '{"commit":true}' '{"key":"b"}' \
      '{"commit":true}' '{"key":"c"}')");
  child->owe_commit();
  EXPECT_THAT(all_commands(*child),
              ElementsAre(R"({"key":"b"})", R"({"commit":true})", R"({"key":"c"})"));

  // Dropped unread, the late commit is paid all the same.
  const os::testing::TempDir dir;
  const auto discarding = run(fmt::format(R"(printf '%s\n' '{{"key":"a"}}' '{{"commit":true}}'
      touch {}; read -r _; printf '%s\n' '{{"key":"b"}}' '{{"commit":true}}')",
                                          dir / "said"));
  discarding->owe_commit();
  while (!os::exists(dir / "said")) os::sleep_for(1ms);
  discarding->discard_pending();
  must(discarding->send(ToBinary::Input{}));
  EXPECT_THAT(all_commands(*discarding), ElementsAre(R"({"key":"b"})", R"({"commit":true})"));
}

TEST(TranslationChild, WhatItSaysBetweenEventsAnswersNone) {
  // Said before the next event arrives, whether or not the wait for it has ended by then.
  const os::testing::TempDir dir;
  const auto child = run(fmt::format(R"(printf '%s\n' '{{"key":"a"}}' '{{"commit":true}}'
      touch {}; read -r _; printf '%s\n' '{{"key":"b"}}' '{{"commit":true}}')",
                                     dir / "said"));
  const os::Waker arrival = must(os::Waker::create());
  while (!os::exists(dir / "said")) os::sleep_for(1ms);
  arrival.wake();
  child->discard_until_readable(arrival.fd());
  child->discard_pending();
  must(child->send(ToBinary::Input{}));
  EXPECT_THAT(all_commands(*child), ElementsAre(R"({"key":"b"})", R"({"commit":true})"));

  // So does what it answers to an input notice given after the wait had found its output empty.
  const auto answering =
      run(fmt::format(R"(read -r _; printf '%s\n' '{{"key":"x"}}' '{{"commit":true}}'
      touch {}; read -r _; printf '%s\n' '{{"key":"b"}}' '{{"commit":true}}')",
                      dir / "answered"));
  answering->discard_until_readable(arrival.fd());
  answering->note_input();
  while (!os::exists(dir / "answered")) os::sleep_for(1ms);
  answering->discard_pending();
  must(answering->send(ToBinary::Input{}));
  EXPECT_THAT(all_commands(*answering), ElementsAre(R"({"key":"b"})", R"({"commit":true})"));
}

TEST(TranslationChild, WritesOneLineToARequestUntilItIsTerminated) {
  const os::testing::TempDir dir;
  const auto child = run(fmt::format("cat > {}", dir / "heard"));
  must(child->send(ToBinary::Init{"bob", "desk"}));
  child->note_input();
  must(child->send(ToBinary::Event{"hi\n"}));
  child->terminate();
  must(child->send(ToBinary::Input{}));
  EXPECT_EQ(dir.read("heard"), R"({"type":"init","endpoint_id":"bob","node":"desk"}
{"type":"input"}
{"type":"event","envelope":"hi\n"}
)");
}

TEST(TranslationChild, AProgramThatDoesNotReadHoldsNobodyUpAndIsKilled) {
  const auto child = run(R"(echo "{\"delay_ms\":$$}"; exec sleep 600)");
  const auto pid = static_cast<pid_t>(std::get<KeyCmd::Delay>(*child->receive(20s)).delay_ms);
  EXPECT_THAT(child->send(ToBinary::Event{std::string(1 << 21, 'x')}, 20ms),
              FailsWith(ErrorKind::timed_out));
  for (int key = 0; key < 1000; ++key) child->note_input();
  EXPECT_EQ(child->receive(5ms).error(), os::NotReceived::timed_out);
  child->terminate();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(TranslationChild, NeedsAProgram) {
  EXPECT_EQ(TranslationChild::spawn({}).error().text, "empty translation argv");
  EXPECT_THAT(TranslationChild::spawn({"/no/such/program"}), FailsWith(ErrorKind::not_found));
}

}  // namespace
}  // namespace kiv::broker
