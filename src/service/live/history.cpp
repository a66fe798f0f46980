#include "service/live/history.h"

#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"
#include "core/mail/history.h"

namespace kiv::live {
namespace {

Result<std::string> required(const std::optional<std::string>& value, std::string_view key) {
  if (!value) return fail(ErrorKind::invalid_input, "[history] needs `{}`", key);
  return *value;
}

Result<std::string> output_of(std::string_view command, const adapter::KeyMap& keys,
                              const adapter::Bounds& bounds) {
  auto run = adapter::run_bounded_command(command, keys, bounds);
  if (!run) return fail("history command: {}", run.error());
  if (!run->success()) {
    return fail("history command exited {}: {}", text::quote(run->code), text::trim(run->err));
  }
  return std::move(run->out);
}

Result<std::string> locate_and_normalize(const adapter::History& history,
                                         const adapter::KeyMap& keys, os::Duration budget) {
  const std::string locate = KIV_TRY(required(history.locate_template, "locate_template"));
  const std::string normalize = KIV_TRY(required(history.normalize_command, "normalize_command"));
  const auto file = adapter::fill_template(locate, keys);
  if (!file) return fail("history location: {}", file.error());
  const std::string raw = KIV_TRY(os::read_file(*file));
  return output_of(normalize, keys, {.budget = budget, .input = raw});
}

Result<std::string> transcript_of(const adapter::History& history, const adapter::KeyMap& keys,
                                  const home::Perch& perch, os::Duration budget) {
  switch (history.strategy) {
    case adapter::HistoryStrategy::fetcher:
      return output_of(KIV_TRY(required(history.fetcher, "fetcher")), keys, {.budget = budget});
    case adapter::HistoryStrategy::locate_normalize:
      return locate_and_normalize(history, keys, budget);
    case adapter::HistoryStrategy::native: break;
  }
  return KIV_TRY(os::read_file_if_present(mail::history::history_log_at(perch))).value_or("");
}

}  // namespace

Result<std::vector<std::string>> fetch_history(const adapter::History& history,
                                               const adapter::KeyMap& keys,
                                               const home::Perch& perch, os::Duration budget) {
  const std::string transcript = KIV_TRY(transcript_of(history, keys, perch, budget));
  std::vector<std::string> records;
  for (const std::string_view line : text::lines(transcript)) {
    if (const auto record = text::trim_end(line); !record.empty()) records.emplace_back(record);
  }
  return records;
}

}  // namespace kiv::live
