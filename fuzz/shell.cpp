// What a shell's frames meet: a row "<mac> <frame>" as it lies in the shell's spool, checked under
// the instance's link key and restamped at a drain, and the frames that an owner composes. A MAC
// passes only for its own frame under its own key; a restamp stamps a retired row afresh and
// leaves every other row as it is; and a composed frame reads back with its sender and its body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/os/file.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/ascii.h"
#include "base/text/split.h"
#include "check.h"
#include "core/home/perch.h"
#include "core/protocol/event.h"
#include "service/shell/frames.h"
#include "service/shell/link_token.h"

using namespace kiv;

namespace {

constexpr std::string_view current_token = "current-token";
constexpr std::string_view retired_token = "retired-token";

struct Fixture {
  os::testing::TempDir dir;
  shell::LinkKey current = shell::link_key(current_token);
  shell::LinkKey retired = shell::link_key(retired_token);

  Fixture() { dir.write("link.token.retired", retired_token); }
};

const Fixture& fixture() {
  static const Fixture made;
  return made;
}

bool verifies(const shell::LinkKey& key, std::string_view row) {
  const auto halves = text::split_once(row, " ");
  return halves && shell::verify_frame_mac(key, halves->after, halves->before);
}

void check_row(std::string_view row) {
  const Fixture& here = fixture();
  if (const auto halves = text::split_once(row, " ")) {
    const bool passes = shell::verify_frame_mac(here.current, halves->after, halves->before);
    FUZZ_CHECK(passes == (text::ascii_lower(halves->before) ==
                          shell::frame_mac(here.current, halves->after)));
  }
  const bool current = verifies(here.current, row);
  const bool retired = verifies(here.retired, row);
  const std::string drained =
      shell::restamp_for_drain(home::Perch::listed(here.dir.path()), here.current, row);
  if (current || !retired) {
    FUZZ_CHECK(drained == row);
  } else {
    FUZZ_CHECK(drained == shell::stamp_frame(here.current, text::split_once(row, " ")->after));
  }
  FUZZ_CHECK(verifies(here.current, drained) == (current || retired));
}

void check_stamp(std::string_view frame) {
  const Fixture& here = fixture();
  const std::string row = shell::stamp_frame(here.current, frame);
  FUZZ_CHECK(verifies(here.current, row));
  FUZZ_CHECK(!verifies(here.retired, row));
  const std::string mac = shell::frame_mac(here.current, frame);
  FUZZ_CHECK(shell::verify_frame_mac(here.current, frame, text::ascii_upper(mac)));
  std::string changed(frame);
  for (std::size_t at = 0; at < changed.size() && at < 64; ++at) {
    changed[at] ^= 0x01;
    FUZZ_CHECK(!shell::verify_frame_mac(here.current, changed, mac));
    changed[at] ^= 0x01;
  }
  std::string other_mac = mac;
  other_mac[static_cast<std::size_t>(frame.size()) % other_mac.size()] ^= 0x01;
  FUZZ_CHECK(!shell::verify_frame_mac(here.current, frame, other_mac));
}

// Every line ending reads back as "\n".
std::string with_line_feeds(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\r') {
      out += text[at];
      continue;
    }
    out += '\n';
    if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
  }
  return out;
}

// The pieces are cut at NUL bytes: a sender, then a body.
void check_composed(std::string_view text) {
  const auto halves = text::split_once(text, std::string_view("\0", 1));
  if (!halves) return;
  const std::string_view from = halves->before;
  const std::string_view body = halves->after;
  for (const std::string& frame :
       {shell::compose_text_frame(from, body), shell::compose_close_frame(from, body),
        shell::compose_io_frame(from, "stdout", body, 7, false, true)}) {
    const auto parsed = protocol::parse_event(frame);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->from() == with_line_feeds(from));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_row(text); break;
    case 1: check_stamp(text); break;
    default: check_composed(text); break;
  }
  return 0;
}
