/*
 * Checks the box from outside: the bytes it paints and erases, and the answers that typed chunks
 * produce. Each expected layout follows from the terminal size passed in, where 24 rows leave 8
 * for content and 9 rows leave one.
 */
#include "app/attach/ceremony_overlay.h"

#include <gmock/gmock.h>

#include "core/home/testing/test_home.h"
#include "core/trust/node_key.h"

namespace kiv::attach {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Rows = std::vector<std::string>;

TEST(CeremonyOverlay, AllOfTheTextIsShownAndNoneOfItActs) {
  // With a width of 10, the cases cover empty text, a final newline, carriage returns at the end
  // and inside a line, characters two columns wide, an escape sequence, and an invalid byte
  // followed by a control character.
  const std::pair<std::string, Rows> cases[] = {
      {"", {""}},
      {"a\n", {"a", ""}},
      {"a\r\r\nb", {"a", "b"}},
      {"0123456789ab", {"0123456789", "ab"}},
      {"日本語日本語", {"日本語日本", "語"}},
      {"no\ryes", {"no\\ryes"}},
      {"\x1b[8mhid", {"\\u{1b}[8mh", "id"}},
      {"\xff\u009b", {"\ufffd\\u{9b}"}},
  };
  for (const auto& [content, rows] : cases) EXPECT_EQ(ceremony_display_rows(content, 10), rows);
}

TEST(CeremonyOverlay, PaintsItsRowsAndErasesExactlyThose) {
  CeremonyOverlay overlay({.subnet = "home", .destination = "b\x1bob"}, "pay 5");
  overlay.note_refusal("wrong\a");
  overlay.take_keys("12");
  // The text needs one row, so the box has five: title, text, an empty hint, code and status. The
  // escaped name and bell show that neither reaches the terminal raw.
  EXPECT_EQ(overlay.paint_bytes({24, 80}),
            "\0337\x1b[1;1H\x1b[2K\x1b[7;36m seal ceremony — sealing for subnet 'home' to "
            "'b\\u{1b}ob' — Enter submits, Esc cancels \x1b[0m\x1b[2;1H\x1b[2Kpay 5\x1b[3;1H\x1b[2K"
            "\x1b[4;1H\x1b[2K\x1b[7;36m code: 12▌ \x1b[0m\x1b[5;1H\x1b[2Kwrong\\u{7}\0338");
  EXPECT_EQ(overlay.clear_bytes({24, 80}),
            "\0337\x1b[1;1H\x1b[2K\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K\x1b[4;1H\x1b[2K\x1b[5;1H\x1b[2K"
            "\0338");
}

TEST(CeremonyOverlay, ALongTextScrollsWithinItsEnds) {
  // The full stop after each number keeps "line3" from also matching "line30".
  std::string content = "line1.";
  for (int line = 2; line <= 30; ++line) content += fmt::format("\nline{}.", line);
  CeremonyOverlay overlay({}, content);
  // Up at the very top must change nothing; the paint below still reports 0 rows above.
  overlay.take_keys("\x1b[A");
  EXPECT_THAT(overlay.paint_bytes({24, 80}), AllOf(HasSubstr("line8."), Not(HasSubstr("line9.")),
                                                   HasSubstr(" 0 row(s) above · 22 below")));
  EXPECT_THAT(overlay.paint_bytes({9, 80}), HasSubstr("29 below"));
  // Sends 40 presses, in both encodings of the down arrow, well past the 22 rows that can be
  // hidden.
  for (int presses = 0; presses < 20; ++presses) {
    overlay.take_keys("\x1b[B");
    overlay.take_keys("\x1bOB");
  }
  EXPECT_THAT(overlay.paint_bytes({24, 80}),
              AllOf(HasSubstr("line30."), HasSubstr("22 row(s) above · 0 below")));
}

TEST(CeremonyOverlay, KeysMakeACodeOrACancel) {
  // In turn: a thirteenth digit is ignored; a letter is skipped, a digit deleted, and input after
  // Enter dropped; Enter alone submits nothing; the 1 inside a key sequence is not typed; Esc and
  // Ctrl-C cancel. The second literal is split because \x7f would otherwise take in the 3 as
  // another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"1234567890123\r", "123456789012"},
      {"1c2\x7f"
       "3\n4",
       "13"},
      {"\r", "open"},
      {"\x1b[1~", "open"},
      {"\x1b", "cancel"},
      {"12\x03", "cancel"},
  };
  for (const auto& [keys, wanted] : cases) {
    const auto answer = CeremonyOverlay({}, "").take_keys(keys);
    EXPECT_EQ(answer ? answer->code.value_or("cancel") : "open", wanted) << keys;
  }
}

TEST(CeremonyOverlay, TheAuthenticatorIsAskedOnlyWhenThisNodeIsNamed) {
  home::testing::TestHome home;
  peer::SealCeremony ceremony{.payload_to_sign_b64 = "YQ==", .fido2_node = "00000000"};
  const NodeId own = trust::own_node_hex(home).value();
  EXPECT_EQ(fido2_offer_stands(home, ceremony), std::nullopt);
  ceremony.fido2_node = own.short_form();
  // "YQ==" is base64 for "a", so the payload comes back decoded.
  EXPECT_EQ(fido2_offer_stands(home, ceremony), "a");

  CeremonyOverlay overlay({.offer_enroll = true}, "");
  // Here signing fails, and so does enrolling further down; both have to show up in the status
  // row.
  EXPECT_FALSE(overlay.sign("a"));
  EXPECT_THAT(overlay.paint_bytes({24, 80}), HasSubstr("authenticator declined"));
  overlay.take_keys("e");
  EXPECT_THAT(overlay.paint_bytes({24, 80}), HasSubstr("SEAL_AUTHENTICATOR_UNAVAILABLE: "));
}

}  // namespace
}  // namespace kiv::attach
