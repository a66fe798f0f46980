/*
 * Turns one key press into a change of the model, an outcome for the caller, or both. The key is
 * offered first to a text that is being typed, then plain characters act as commands, and last
 * come enter, escape, backspace and the arrows. The model's mode decides what each of them does:
 * go_on leads one screen forward and go_back one screen back. No state is kept here between keys,
 * and an empty result means that there is nothing to carry out yet.
 */
#include "app/picker/key_map.h"

#include "base/text/utf8.h"

namespace kiv::picker {
namespace {

using terminal::Key;
using Code = Key::Code;
using Mode = PickerMode;

// For a key that only leads to another screen.
std::nullopt_t show(PickerModel& model, Mode mode) {
  model.mode = mode;
  return std::nullopt;
}

bool is_plain_character(const Key& key) {
  return key.code == Code::character && !key.control && !key.alt;
}

// The text after that key, if it is one that edits.
std::optional<std::string> edited(std::string text, const Key& key) {
  // Backspace drops one whole character, not one byte: "太郎" is six bytes and becomes the three of
  // "太". On an empty text it still returns a text, so the caller counts the key as used.
  if (is_plain_character(key)) return text + text::to_utf8(key.character);
  if (key.code != Code::backspace) return std::nullopt;
  if (!text.empty()) text.resize(text.size() - text::decode_last(text).size);
  return text;
}

// Whether the key went to a text that is being typed.
bool type_into_field(PickerModel& model, const Key& key) {
  if (model.mode == Mode::enter_id) {
    // Enter and escape do not edit, so they fall through to go_on and go_back. Backspace counts as
    // an edit even when the field is empty, and so never leaves this screen.
    const auto id = edited(model.id_input, key);
    if (id) model.set_id(*id);
    return id.has_value();
  }
  if (model.mode != Mode::browse || !model.filter_typing) return false;
  // Up and down still move through the rows while the filter is typed. Other keys stop here, so
  // enter only ends the typing, and a second enter opens the row.
  if (key.code == Code::up || key.code == Code::down) return false;
  if (const auto filter = edited(model.filter, key)) model.set_filter(*filter);
  if (key.code == Code::enter || key.code == Code::escape) model.filter_typing = false;
  return true;
}

std::optional<Outcome> go_back(PickerModel& model) {
  switch (model.mode) {
    case Mode::root: break;
    case Mode::choose_adapter:
    case Mode::browse: return show(model, Mode::root);
    case Mode::enter_id: return show(model, Mode::choose_adapter);
    case Mode::choose_subnet: return show(model, Mode::enter_id);
    case Mode::options:
    case Mode::confirm_purge: return show(model, Mode::browse);
    case Mode::choose_project:
    case Mode::choose_resume:
    case Mode::change_adapter: return show(model, Mode::options);
  }
  // Only the root screen breaks out of the switch; going back from there ends the picker.
  return Quit{};
}

std::optional<Outcome> choose_option(PickerModel& model) {
  const std::optional<ConfirmOption> option = model.selected_confirm();
  if (!option) return std::nullopt;
  switch (*option) {
    case ConfirmOption::start_now:
      if (!model.has_project_choice()) return model.launch_outcome(Launch::attached);
      model.project_cursor = 0;
      return show(model, Mode::choose_project);
    case ConfirmOption::resume_from_history:
      model.resume_cursor = 0;
      return show(model, Mode::choose_resume);
    case ConfirmOption::change_harness_adapter: model.enter_change_adapter(); break;
    case ConfirmOption::instantiate_locally:
      // The row cannot be null here: selected_confirm gives an option only when an endpoint is
      // selected.
      model.reenter_create(model.selected_endpoint()->id);
      break;
    case ConfirmOption::fork_here: model.reenter_create(""); break;
    default: return model.confirm_terminal(*option);
  }
  return std::nullopt;
}

std::optional<Outcome> go_on(PickerModel& model) {
  switch (model.mode) {
    case Mode::root:
      // The root cursor has two places: 0 creates an endpoint, 1 browses the existing ones.
      if (model.root_cursor == 0) return show(model, Mode::choose_adapter);
      model.item_cursor = 0;
      return show(model, Mode::browse);
    case Mode::choose_adapter:
      if (model.adapters.empty()) break;
      return show(model, Mode::enter_id);
    case Mode::enter_id: return model.enter_id();
    case Mode::choose_subnet: return model.create_outcome();
    case Mode::browse:
      if (model.selected_endpoint() == nullptr) break;
      // The options differ from row to row, so a position left from an earlier row would point at
      // another action.
      model.confirm_cursor = 0;
      return show(model, Mode::options);
    case Mode::options: return choose_option(model);
    case Mode::choose_project:
    case Mode::choose_resume: return model.launch_outcome(Launch::attached);
    case Mode::change_adapter: return model.change_adapter_outcome();
    case Mode::confirm_purge: return model.purge_outcome();
  }
  return std::nullopt;
}

std::optional<Outcome> press_letter(PickerModel& model, char32_t letter) {
  if (model.mode == Mode::browse) {
    if (letter == 'x') model.enter_confirm_purge();
    if (letter == 'n') model.reenter_create("");
    if (letter == '/') model.filter_typing = true;
  } else if (model.launch_keys_live()) {
    if (letter == 'h') return model.launch_outcome(Launch::headless);
    if (letter == 's') return model.confirm_terminal(ConfirmOption::set_shortcut_here);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Outcome> handle_key(PickerModel& model, const Key& key) {
  // Checked before the text fields, so that Ctrl-C quits during typing too.
  if (key.control && key.character == 'c') return Quit{};
  // A notice lasts until the next key. It is cleared before the key is handled because that key
  // may set a new one, as x does in enter_confirm_purge.
  model.notice.reset();
  // Must come before press_letter, or an x typed into a filter would ask for a purge.
  if (type_into_field(model, key)) return std::nullopt;
  if (is_plain_character(key)) return press_letter(model, key.character);
  switch (key.code) {
    case Code::enter: return go_on(model);
    case Code::escape:
    case Code::backspace: return go_back(model);
    case Code::up:
    case Code::down: model.move_cursor(key.code == Code::up ? -1 : 1); break;
    case Code::left:
    case Code::right:
      if (model.mode == Mode::browse) model.turn_category(key.code == Code::left ? -1 : 1);
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace kiv::picker
