#include "service/broker/inject_tuning.h"

#include <string_view>

#include "base/os/environment.h"
#include "base/text/number.h"

namespace kiv::broker {
namespace {

void read_ms(std::string_view name, os::Duration& duration) {
  if (const auto ms = os::env_unsigned(name)) duration = os::from_ms(*ms);
}

template <class Count>
void read_count(std::string_view name, Count& count, unsigned least) {
  const auto given = text::parse_unsigned<Count>(os::env(name).value_or(""));
  if (given && *given >= least) count = *given;
}

}  // namespace

InjectTuning InjectTuning::from_env() {
  InjectTuning tuning;
  read_ms("KIV_INJECT_SETTLE_MS", tuning.settle);
  read_ms("KIV_INJECT_COMMIT_DEADLINE_MS", tuning.commit_deadline);
  read_ms("KIV_INJECT_ECHO_MS", tuning.echo_window);
  read_count("KIV_INJECT_TEXT_CHUNK", tuning.text_chunk, 1);
  read_count("KIV_INJECT_MISS_STRIKE_BUDGET", tuning.miss_strike_budget, 1);
  read_count("KIV_TRANSLATE_RESPAWN_BUDGET", tuning.respawn_budget, 0);
  tuning.force_echo_miss = os::env("KIV_INJECT_FORCE_ECHO_MISS").has_value();
  tuning.verify_echo = tuning.force_echo_miss || os::env("KIV_INJECT_VERIFY_ECHO");
  return tuning;
}

}  // namespace kiv::broker
