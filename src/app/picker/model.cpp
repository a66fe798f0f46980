/*
 * Keeps the picker's selection and derives everything else from it on demand. The visible rows are
 * computed from endpoints, category and filter at each call; the selected endpoint is the one at
 * item_cursor, and its options and projects follow from that row. The key handler moves cursors
 * and changes the mode, then asks one of the outcome methods, which read the state and return
 * nothing when the selection does not allow the action. Row pointers lead into endpoints, so they
 * must not be kept across a change of that vector.
 */
#include "app/picker/model.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/picker/filter.h"
#include "base/text/quote.h"
#include "core/trust/new_id.h"

namespace kiv::picker {
namespace {

// The two places that root_cursor can take; the key handler gives each its own screen.
constexpr std::size_t root_entries = 2;
// Must equal the number of values in Category, because turn_category wraps around at it.
constexpr int categories = 3;

// The pointer leads into the given vector, which must outlive it.
template <class Item>
const Item* item_at(const std::vector<Item>& items, std::size_t cursor) {
  return cursor < items.size() ? &items[cursor] : nullptr;
}

void move_within(std::size_t length, std::size_t& cursor, int delta) {
  // Signed, so that an empty list gives -1 and a step up from 0 goes below zero; the outer max
  // brings both back to 0. With three items, a step down from 2 stays at 2. A delta of 0 only
  // pulls the cursor back into a list that has shrunk.
  const auto last = static_cast<std::ptrdiff_t>(length) - 1;
  cursor = std::max<std::ptrdiff_t>(std::min(static_cast<std::ptrdiff_t>(cursor) + delta, last), 0);
}

bool in_category(const EndpointRow& row, Category category, const std::string& project_id) {
  // A row is either in the subnets or local. The project category is the part of the local rows
  // that lists the current project among its recent ones.
  if (category == Category::subnets) return !row.local;
  return row.local &&
         (category == Category::node || std::ranges::count(row.recent_projects, project_id) > 0);
}

// The verbs print the id that they are given, and a peer can advertise any text for one. No id that
// can be addressed is changed by this.
std::string printable_id(const EndpointRow& row) { return text::escape_controls(row.id); }

// A bare id would mean this node's endpoint of that name.
std::string address_of(const EndpointRow& row) {
  return row.on_this_node ? row.id : printable_id(row) + '@' + row.node_key;
}

}  // namespace

std::string AdapterOption::label() const { return profile ? name + ':' + *profile : name; }

std::vector<const EndpointRow*> PickerModel::visible_rows() const {
  struct Match {
    int score;
    const EndpointRow* row;
  };
  const Filter terms(filter);
  std::vector<Match> matches;
  for (const EndpointRow& row : endpoints) {
    if (!in_category(row, category, project_id)) continue;
    if (const auto score = terms.score(row.id)) matches.push_back({*score, &row});
  }
  std::ranges::stable_sort(matches, [](const Match& one, const Match& other) {
    // The scores are swapped between the sides, so the higher one sorts first, while group and id
    // sort upwards. For scores 9 and 5 the comparison is 5 < 9, which puts the 9 ahead.
    return std::tie(other.score, one.row->group_label, one.row->id) <
           std::tie(one.score, other.row->group_label, other.row->id);
  });
  std::vector<const EndpointRow*> rows(matches.size());
  std::ranges::transform(matches, rows.begin(), &Match::row);
  return rows;
}

bool PickerModel::filter_hides_all() const {
  const auto shown = [&](const EndpointRow& row) { return in_category(row, category, project_id); };
  return !filter.empty() && std::ranges::any_of(endpoints, shown) && visible_rows().empty();
}

const EndpointRow* PickerModel::selected_endpoint() const {
  const std::vector<const EndpointRow*> rows = visible_rows();
  // Null when the list is empty, for example when the filter hides every row.
  return item_cursor < rows.size() ? rows[item_cursor] : nullptr;
}

// The order is what the screen shows and what confirm_cursor counts in, and the first entry is
// what a plain enter picks. For an online row of another node with a controller it is view, take
// over, instantiate, fork, shortcut.
std::vector<ConfirmOption> PickerModel::confirm_options() const {
  using enum ConfirmOption;
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return {};
  std::vector<ConfirmOption> options;
  if (row->is_online()) {
    // While someone else is named as controller, a plain attach is not offered, only viewing or
    // taking over.
    options =
        row->controller ? std::vector{view_now, kick_and_take} : std::vector{attach_now, view_now};
  } else if (row->local) {
    options.push_back(start_now);
    if (!row->resume_rows.empty()) options.push_back(resume_from_history);
    options.push_back(change_harness_adapter);
  } else {
    options.push_back(wake_now);
  }
  if (!row->local) options.push_back(instantiate_locally);
  options.push_back(fork_here);
  options.push_back(set_shortcut_here);
  return options;
}

std::optional<ConfirmOption> PickerModel::selected_confirm() const {
  const std::vector<ConfirmOption> options = confirm_options();
  return confirm_cursor < options.size() ? std::optional(options[confirm_cursor]) : std::nullopt;
}

std::vector<ProjectChoice> PickerModel::project_choices() const {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr || row->projects.empty()) return {};
  std::vector<ProjectChoice> choices;
  bool offer_cwd = !cwd_text.empty();
  for (const endpoint::ProjectRef& project : row->projects) {
    // An unknown working directory is empty, as a project's folder may be, so the check for empty
    // keeps such a project from being marked as the current one.
    const bool is_cwd = !cwd_text.empty() && project.dir == cwd_text;
    choices.push_back({project.display + (is_cwd ? " (CURRENT DIR)" : ""), project.dir});
    offer_cwd = offer_cwd && !is_cwd;
  }
  if (offer_cwd) {
    const std::string name = context::folder_name(cwd_text);
    // Second place always exists, because a row without projects has returned above. The first
    // project thus stays the default under the cursor.
    choices.insert(choices.begin() + 1,
                   {"CURRENT DIR --> " + (name.empty() ? cwd_text : name), cwd_text});
  }
  return choices;
}

bool PickerModel::has_project_choice() const {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr || row->projects.empty()) return false;
  const std::string& first = row->projects.front().dir;
  // A single project needs no question when its folder is unknown or is the current one. With two
  // or more the user has to choose.
  return row->projects.size() > 1 || (!first.empty() && first != cwd_text);
}

// Tries the launch and drops the result. That has no effect on the model, and the keys are live
// exactly where a launch would succeed.
bool PickerModel::launch_keys_live() const { return launch_outcome(Launch::headless).has_value(); }

void PickerModel::move_cursor(int delta) {
  switch (mode) {
    case PickerMode::root: return move_within(root_entries, root_cursor, delta);
    case PickerMode::choose_adapter:
    case PickerMode::change_adapter: return move_within(adapters.size(), adapter_cursor, delta);
    case PickerMode::choose_subnet: return move_within(subnets.size(), subnet_cursor, delta);
    case PickerMode::browse: return move_within(visible_rows().size(), item_cursor, delta);
    case PickerMode::options: return move_within(confirm_options().size(), confirm_cursor, delta);
    case PickerMode::choose_project:
      return move_within(project_choices().size(), project_cursor, delta);
    case PickerMode::choose_resume: {
      const EndpointRow* const row = selected_endpoint();
      return move_within(row != nullptr ? row->resume_rows.size() : 0, resume_cursor, delta);
    }
    case PickerMode::enter_id:
    case PickerMode::confirm_purge: return;
  }
}

void PickerModel::turn_category(int delta) {
  // The remainder of a negative number is negative in C++, so the count is added first: from 0 a
  // step of -1 gives (0 + 3 - 1) % 3 = 2, the last category.
  category = static_cast<Category>((static_cast<int>(category) + categories + delta) % categories);
  item_cursor = 0;
}

void PickerModel::set_filter(std::string text) {
  filter = std::move(text);
  // The rows change with the filter, so the cursor returns to the best match.
  item_cursor = 0;
}

void PickerModel::set_id(std::string text) {
  id_input = std::move(text);
  // Runs for every edit, so id_error always belongs to the current text. It stays empty only when
  // the id parses and is not refused as a new one.
  const auto id = EndpointId::parse(id_input);
  id_error = id ? trust::new_id_refusal(*id) : id.error().text;
}

std::optional<Outcome> PickerModel::enter_id() {
  if (id_input.empty() || id_error) return std::nullopt;
  // With one subnet or none there is nothing to ask, and the outcome is made at once. Otherwise
  // the cursor starts on the most recently used one.
  if (subnets.size() < 2) return create_outcome();
  mode = PickerMode::choose_subnet;
  subnet_cursor = 0;
  return std::nullopt;
}

// Begins the create screens with an id already filled in: an empty one for a new endpoint, or the
// id of another node's endpoint to make it here too.
void PickerModel::reenter_create(std::string id) {
  set_id(std::move(id));
  adapter_cursor = 0;
  mode = PickerMode::choose_adapter;
}

void PickerModel::enter_change_adapter() {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return;
  // Rows hold the full label, such as demo:fast, so the search compares labels and not names. An
  // adapter that is not in the list puts the cursor on the first.
  const auto current = std::ranges::find(adapters, row->adapter, &AdapterOption::label);
  adapter_cursor = current == adapters.end() ? 0 : current - adapters.begin();
  mode = PickerMode::change_adapter;
}

void PickerModel::apply_adapter_change(std::string label) {
  if (const EndpointRow* const row = selected_endpoint()) {
    // The selected row is const, so its distance from the start of the vector gives the index for
    // writing to it.
    endpoints[row - endpoints.data()].adapter = std::move(label);
  }
}

// The only way into the confirmation screen. A refusal sets a notice and leaves the mode as it is.
void PickerModel::enter_confirm_purge() {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return;
  if (!row->local) {
    notice = "! purge: local endpoints only (node-local records)";
  } else if (row->is_online()) {
    notice = "! purge: offline only — stop it first";
  } else {
    mode = PickerMode::confirm_purge;
  }
}

void PickerModel::remove_endpoint(std::string_view id) {
  // The id must not be a view into one of these rows, as erase_if moves rows while it still
  // compares. Another node's endpoint with the same id stays.
  std::erase_if(endpoints, [&](const auto& row) { return row.on_this_node && row.id == id; });
  // The list may now be shorter than the cursor's position.
  move_within(visible_rows().size(), item_cursor, 0);
}

std::optional<Outcome> PickerModel::create_outcome() const {
  const AdapterOption* const adapter = item_at(adapters, adapter_cursor);
  // Checked again here because the subnet screen calls this directly, without going through
  // enter_id.
  if (id_input.empty() || id_error || adapter == nullptr) return std::nullopt;
  Run run{.id = id_input, .adapter = adapter->label()};
  // The anchor is named only when there was a choice. The cursor is in range, since enter_id sets
  // it to 0 and move_cursor keeps it inside the list.
  if (subnets.size() > 1) run.anchor_subnet = subnets.at(subnet_cursor);
  return run;
}

std::optional<Outcome> PickerModel::confirm_terminal(ConfirmOption option) const {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return std::nullopt;
  switch (option) {
    case ConfirmOption::attach_now: return Attach{address_of(*row), AttachIntent::control};
    case ConfirmOption::view_now: return Attach{address_of(*row), AttachIntent::viewer};
    case ConfirmOption::kick_and_take: return Attach{address_of(*row), AttachIntent::take};
    case ConfirmOption::wake_now: return WakeRemote{printable_id(*row), row->node_key};
    case ConfirmOption::set_shortcut_here: return WriteShortcut{row->id, row->adapter};
    // Options that lead to another screen have no outcome of their own.
    default: return std::nullopt;
  }
}

std::optional<Outcome> PickerModel::launch_outcome(Launch launch) const {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return std::nullopt;
  Run run{.id = row->id, .adapter = row->adapter};
  // Run attaches with control by default, and clearing that is all that makes a launch headless.
  if (launch == Launch::headless) run.attach.reset();

  if (mode == PickerMode::choose_project) {
    // Kept in a variable because the choice below points into it.
    const std::vector<ProjectChoice> choices = project_choices();
    const ProjectChoice* const choice = item_at(choices, project_cursor);
    if (choice == nullptr) return std::nullopt;
    // A project without a known folder leaves workdir unset.
    if (!choice->dir.empty()) run.workdir = choice->dir;
    return run;
  }
  if (mode == PickerMode::choose_resume) {
    const endpoint::ResumeRow* const session = item_at(row->resume_rows, resume_cursor);
    if (session == nullptr) return std::nullopt;
    // A session resumes with the adapter that it recorded, or else with the row's. resume_adapter
    // stays empty in the second case, so the two can still be told apart.
    run.adapter = session->adapter.value_or(row->adapter);
    run.resume_session = session->session_id;
    run.resume_adapter = session->adapter;
    run.workdir = session->cwd;
    return run;
  }
  // On other screens a launch counts only from the start option, and only when no folder has to be
  // asked for; otherwise the project screen comes first.
  const bool on_start =
      mode == PickerMode::options && selected_confirm() == ConfirmOption::start_now;
  if (!on_start || has_project_choice()) return std::nullopt;
  return run;
}

std::optional<Outcome> PickerModel::change_adapter_outcome() const {
  const EndpointRow* const row = selected_endpoint();
  const AdapterOption* const adapter = item_at(adapters, adapter_cursor);
  if (row == nullptr || adapter == nullptr) return std::nullopt;
  // Only describes the change. The row itself is updated by apply_adapter_change.
  return ChangeAdapter{row->id, adapter->label()};
}

// Does not check again that the row is local and offline: enter_confirm_purge did so before it
// changed the mode, and the keys of that screen do not move the selection.
std::optional<Outcome> PickerModel::purge_outcome() const {
  const EndpointRow* const row = selected_endpoint();
  if (row == nullptr) return std::nullopt;
  return Purge{row->id};
}

}  // namespace kiv::picker
