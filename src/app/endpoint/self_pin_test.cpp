/*
 * Checks the exact text of render_self_pin on pins built by hand, with no home on disk.
 */
#include "app/endpoint/self_pin.h"

#include <gtest/gtest.h>

namespace kiv::endpoint {
namespace {

// The description is two spaces and the host fault an empty string. Both count as absent, so only
// the first line is left.
TEST(SelfPin, LeavesOutWhatIsBlank) {
  const home::InfoJson info{.resources = "  ", .faults = {.host_error = ""}};
  EXPECT_EQ(render_self_pin({.id = "bob", .perch_text = "up", .info = info}), "SELF: bob  up");
}

// Fixes the order of the clauses. The description loses its outer spaces, and its escape byte
// comes out as readable text.
TEST(SelfPin, ShowsEveryFaultAndNoEscapeSequence) {
  const home::InfoJson info{
      .resources = " \x1b[2Jreviews ",
      .faults = {.psyche_host_error = home::PsycheHostError{"gone", "noon", 2},
                 .host_error = "no adapter"},
      .hosting = {.translation_fault = "crashed"}};
  EXPECT_EQ(render_self_pin({"bob", "up", "box", info, "/drops"}),
            "SELF: bob  up  — \\u{1b}[2Jreviews  (self @ box)\n"
            "  psyche-host: FAILED (gone; 2 attempts; noon)\n"
            "  commune drop dir: /drops\n"
            "  input-translation: FAILED (crashed) — typed input may not reach this session; start "
            "a fresh one with `kiv endpoint start <id>`\n"
            "  host: FAILED — the daemon could not host or resume this endpoint (no adapter)");
}

}  // namespace
}  // namespace kiv::endpoint
