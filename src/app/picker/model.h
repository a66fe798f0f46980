// The picker's state, and the rules that turn a selection into an outcome. It does no input or
// output and nothing here fails: what cannot be done gives no outcome and changes nothing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoint/rows.h"
#include "app/picker/outcome.h"

namespace kiv::picker {

using endpoint::EndpointRow;

enum class PickerMode {
  root,
  choose_adapter,
  enter_id,
  choose_subnet,
  browse,
  options,
  choose_project,
  choose_resume,
  change_adapter,
  confirm_purge,
};

enum class Category { project, node, subnets };

enum class ConfirmOption {
  attach_now,
  start_now,
  view_now,
  kick_and_take,
  resume_from_history,
  wake_now,
  change_harness_adapter,
  instantiate_locally,
  fork_here,
  set_shortcut_here,
};

enum class Launch { attached, headless };

struct AdapterOption {
  std::string name;
  std::optional<std::string> profile;

  // "name" or "name:profile".
  std::string label() const;
};

struct ProjectChoice {
  std::string label;
  std::string dir;  // May be empty.

  bool operator==(const ProjectChoice&) const = default;
};

struct PickerModel {
  // What is gathered at the start.
  std::string project_id;  // Of the working directory.
  std::string project_display;
  std::string node_label;
  std::string cwd_text;  // Empty when it is unknown.
  std::vector<AdapterOption> adapters;
  std::vector<EndpointRow> endpoints;
  std::vector<std::string> subnets;                   // The most recently used first.
  std::map<std::string, std::string> shortcut_bases;  // For each adapter that a row has or can get.

  PickerMode mode = endpoints.empty() ? PickerMode::choose_adapter : PickerMode::browse;
  Category category = Category::project;
  std::string filter;
  bool filter_typing = false;
  std::string id_input;
  std::optional<std::string> id_error;
  std::optional<std::string> notice;

  std::size_t root_cursor = 0;
  std::size_t adapter_cursor = 0;
  std::size_t subnet_cursor = 0;
  std::size_t item_cursor = 0;
  std::size_t confirm_cursor = 0;
  std::size_t project_cursor = 0;
  std::size_t resume_cursor = 0;

  // The lists. Pointers are into `endpoints`, and null for no selection.

  // The category's rows that pass the filter: the best matches first, else by group and id.
  std::vector<const EndpointRow*> visible_rows() const;
  // Whether the filter is what leaves the list empty: the category has rows, and none passes.
  bool filter_hides_all() const;
  const EndpointRow* selected_endpoint() const;
  std::vector<ConfirmOption> confirm_options() const;
  std::optional<ConfirmOption> selected_confirm() const;
  std::vector<ProjectChoice> project_choices() const;
  // Whether a start has to ask for its folder.
  bool has_project_choice() const;
  // Whether the line under the cursor starts a session, and so can do that headless.
  bool launch_keys_live() const;

  // Moves the cursor of the list that is shown, no further than its ends.
  void move_cursor(int delta);
  void turn_category(int delta);
  void set_filter(std::string text);
  void set_id(std::string text);

  std::optional<Outcome> enter_id();
  void reenter_create(std::string id);
  void enter_change_adapter();
  void apply_adapter_change(std::string label);
  void enter_confirm_purge();
  // Drops this node's rows of that id.
  void remove_endpoint(std::string_view id);

  std::optional<Outcome> create_outcome() const;
  // For an option that needs no further question.
  std::optional<Outcome> confirm_terminal(ConfirmOption option) const;
  // Starts what the cursor is on: the endpoint as it is, one of its projects, or a prior session.
  std::optional<Outcome> launch_outcome(Launch launch) const;
  std::optional<Outcome> change_adapter_outcome() const;
  std::optional<Outcome> purge_outcome() const;
};

}  // namespace kiv::picker
