/*
 * Builds the texts that the picker shows for sessions, options and endpoint rows. The functions
 * only read the model or the row that they are given and keep nothing between calls. Missing data
 * falls back to something that can be shown: a time that does not parse appears as it was
 * recorded, and a session without a project goes by its trigger.
 */
#include "app/picker/labels.h"

#include <array>
#include <ctime>

#include "app/picker/shortcut.h"
#include "base/json/shape.h"
#include "base/text/split.h"
#include "base/text/utf8.h"

namespace kiv::picker {
namespace {

// Reads the date and time, skips a fraction of a second, then requires a zone and nothing after
// it. For 2026-12-19T15:15:00.25+02:00 the offset is 7200 seconds, so the result is 13:15 UTC.
std::optional<std::time_t> parse_rfc3339(const std::string& text) {
  std::tm time{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &time);
  if (rest == nullptr) return std::nullopt;
  const std::string_view tail = rest;
  // The search starts after the point. When digits run to the end it finds nothing, and min turns
  // that into the length of the tail instead of a jump far past it.
  if (tail.starts_with('.')) rest += std::min(tail.find_first_not_of("0123456789", 1), tail.size());
  rest = ::strptime(rest, "%z", &time);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  const long offset = time.tm_gmtoff;  // timegm resets it.
  // timegm reads the fields as UTC and ignores the offset, so it is subtracted here.
  return ::timegm(&time) - offset;
}

std::string local_time(const std::string& rfc3339) {
  const std::optional<std::time_t> moment = parse_rfc3339(rfc3339);
  std::tm local{};
  if (!moment || ::localtime_r(&*moment, &local) == nullptr) return rfc3339;
  std::array<char, 32> shown{};
  // strftime returns the number of characters written, which gives the string its length.
  return {shown.data(), std::strftime(shown.data(), shown.size(), "%I:%M%p %m-%d-%Y", &local)};
}

std::string shortcut_name_of(const PickerModel& model) {
  const EndpointRow* const row = model.selected_endpoint();
  if (row == nullptr) return {};
  // An adapter without an entry of its own takes the default base.
  const auto base = model.shortcut_bases.find(row->adapter);
  return shortcut_name(base == model.shortcut_bases.end() ? default_shortcut_base : base->second,
                       row->id);
}

}  // namespace

std::string resume_title(const endpoint::ResumeRow& session) {
  const std::string_view project = session.project_label;
  // The adapter appears in brackets only when the session recorded one.
  return fmt::format("{}{} - {} (…{})", project.empty() ? json::name_of(session.trigger) : project,
                     session.adapter ? " [" + *session.adapter + "]" : "", local_time(session.ts),
                     text::last_scalars(session.session_id, 5));
}

std::string confirm_option_label(const PickerModel& model, ConfirmOption option) {
  // There is no default, so compilers that check switches over enums can point out an option
  // without a label. The shortcut's label is built after the switch.
  switch (option) {
    case ConfirmOption::attach_now: return "Attach now";
    case ConfirmOption::start_now: return "Start now";
    case ConfirmOption::view_now: return "View now (read-only)";
    case ConfirmOption::kick_and_take: return "Kick controller and take control";
    case ConfirmOption::resume_from_history: return "Resume from history";
    case ConfirmOption::wake_now: return "Wake now";
    case ConfirmOption::change_harness_adapter: return "Change harness adapter";
    case ConfirmOption::instantiate_locally: return "Instantiate locally";
    case ConfirmOption::fork_here: return "Fork endpoint here --> " + model.cwd_text;
    case ConfirmOption::set_shortcut_here: break;
  }
  return fmt::format("Set shortcut here --> {}/{}", model.cwd_text, shortcut_name_of(model));
}

std::string_view status_word(const EndpointRow& row) {
  // Unbound is told apart only for an online row. Of the others, all that are not suspended count
  // as offline.
  if (row.is_online()) return row.unbound ? "unbound" : "online";
  return row.status == endpoint::EpStatus::suspended ? "suspended" : "offline";
}

std::string control_line(const EndpointRow& row) {
  if (!row.is_online()) return {};
  std::vector<std::string> parts;
  // Control from this machine wins over a controller's name. With laptop in control and two
  // viewers the line is "controlled by laptop (+2 viewing)"; with viewers alone it is just the
  // part in parentheses.
  if (row.controller && !row.controlled_locally) {
    parts.push_back("controlled by " + *row.controller);
  } else if (row.controlled_locally || row.controlled) {
    parts.emplace_back("controlled locally");
  }
  if (row.viewers > 0) parts.push_back(fmt::format("(+{} viewing)", row.viewers));
  return text::join(parts, " ");
}

std::string project_history(const EndpointRow& row) {
  const std::vector<std::string> names =
      row.projects.empty() ? row.recent_projects : context::disambiguate_project_ids(row.projects);
  return names.empty() ? "(none)" : text::join(names, ", ");
}

}  // namespace kiv::picker
