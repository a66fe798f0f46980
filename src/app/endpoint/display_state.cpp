/*
 * Counts the messages held up behind a person's unfinished line, and puts that count into words.
 */
#include "app/endpoint/display_state.h"

#include "base/os/file.h"
#include "core/home/spool.h"

namespace kiv::endpoint {

std::uint64_t waiting_for_person(const home::PerchEntry& entry, const home::Perch& perch) {
  if (!entry.alive || !os::exists(perch.waits_for_person_file())) return 0;
  return home::count_to_hand_over(perch).value_or(0);
}

std::string waiting_for_person_words(std::uint64_t waiting) {
  // Noun and verb take their "s" in turn: "1 message waits", but "0 messages wait".
  return fmt::format("{} message{} wait{} for a person's line", waiting, waiting == 1 ? "" : "s",
                     waiting == 1 ? "s" : "");
}

}  // namespace kiv::endpoint
