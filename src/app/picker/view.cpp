/*
 * Draws one picker screen onto a canvas, choosing it by the model's mode. A frame begins with the
 * whole canvas free; legends, tabs, lists and summaries each cut their rows or columns from that
 * rectangle, and the last box fills what is left, so the order of calls is the layout. The free
 * functions turn an endpoint row into coloured lines, and the frame's methods place those lines.
 * The model is only read, and nothing is kept from one frame to the next.
 */
#include "app/picker/view.h"

#include <utility>

#include "app/picker/labels.h"
#include "base/text/split.h"

namespace kiv::picker {
namespace {

using endpoint::EpDisplay;
using terminal::Color;
using Lines = std::vector<Line>;
using Texts = std::vector<std::string>;

constexpr Pen colored(std::uint8_t index) { return {.foreground = {Color::Kind::indexed, index}}; }
// Sets the bit numbered by the SGR code, so attributes add up: bold is 1 << 1 = 2, dim is 1 << 2 =
// 4, and a pen with both holds 6.
constexpr Pen with_attribute(Pen pen, int sgr_code) {
  pen.attributes |= 1 << sgr_code;
  return pen;
}
constexpr Pen bold(Pen pen = {}) { return with_attribute(pen, 1); }
constexpr Pen dim(Pen pen) { return with_attribute(pen, 2); }

constexpr Pen red = colored(1);
constexpr Pen green = colored(2);
constexpr Pen yellow = colored(3);
constexpr Pen blue = colored(4);
constexpr Pen cyan = colored(6);
constexpr Pen grey = colored(8);
constexpr Pen amber{.foreground = {Color::Kind::direct, 255, 176, 0}};
constexpr Pen highlight = bold(cyan);

constexpr int summary_rows = 7;
constexpr std::string_view browse_legend =
    "←→ category · ↑↓ item · enter options · esc menu · / filter · n new";
constexpr std::string_view kept_filter_hint = "  kept · / edits it";

// Suspended and offline share the grey after the switch, which a value outside the enum would get
// too.
Pen pen_of(EpDisplay display) {
  switch (display) {
    case EpDisplay::online: return green;
    case EpDisplay::harness_only: return amber;
    case EpDisplay::controlled: return blue;
    case EpDisplay::unbound: return red;
    case EpDisplay::suspended:
    case EpDisplay::offline: break;
  }
  return grey;
}

Span square_span(const EndpointRow& row) {
  return {std::string(style_of(row.display()).square), pen_of(row.display())};
}

// Both prefixes are two columns wide, so the text stays put when the cursor moves.
Line item(const std::string& text, bool selected) {
  return {selected ? Span{"❯ " + text, highlight} : Span{"  " + text}};
}

// The empty item yields just the prefix, whose pen the id then borrows; the square between them
// keeps the colour of its state and only turns bold.
Line endpoint_item(const EndpointRow& row, bool selected) {
  Line line = item("", selected);
  Span square = square_span(row);
  if (selected) square.pen = bold(square.pen);
  line.push_back(std::move(square));
  line.push_back({" " + row.id, line.front().pen});
  return line;
}

// What waits for the line that a person has begun in the session, after its state.
Span waiting_span(const EndpointRow& row) {
  // An empty span has no text to draw, so callers can add it without a check.
  if (row.waiting_for_person == 0) return {};
  return {fmt::format(" ({})", endpoint::waiting_for_person_words(row.waiting_for_person)), amber};
}

Lines description_of(const EndpointRow& row) {
  const EpDisplay display = row.display();
  return {{{"status: ", grey},
           {std::string(style_of(display).label), bold(pen_of(display))},
           waiting_span(row)},
          {{"harness: ", grey}, {row.adapter}},
          {{"project history: ", grey}, {project_history(row)}},
          {},
          {{row.description.empty() ? "(no description)" : row.description}}};
}

// The number of lines is fixed: an empty control line or description still has its place, so the
// lines below do not shift between endpoints.
Lines summary_of(const EndpointRow& row) {
  return {{{row.id, bold()}},
          {square_span(row),
           {fmt::format(" {} • {}", status_word(row), row.location)},
           waiting_span(row)},
          {{control_line(row)}},
          {{row.adapter}},
          {{"Project history: " + project_history(row)}},
          {{row.description}}};
}

// One frame. Each part takes its rows off what is still free.
class Frame {
 public:
  // The row is looked up once, and is null when nothing is selected; each screen that uses it has
  // to cope with that.
  Frame(const PickerModel& model, Canvas& canvas)
      : model_(model), row_(model.selected_endpoint()), canvas_(canvas), free_(canvas.area()) {}

  // The cases take the bottom legend before their box, since a box drawn first would cover all the
  // free rows, the legend's included.
  void draw() {
    switch (model_.mode) {
      case PickerMode::root:
        legend("↑↓ choice · enter open it · esc quit");
        return menu("What kind of endpoint?", {"Create new", "Pick existing"}, model_.root_cursor);
      case PickerMode::choose_adapter:
        legend("↑↓ adapter · enter name the endpoint · esc back to the menu");
        return adapter_menu("Choose your harness adapter for this endpoint:");
      case PickerMode::enter_id:
        legend(model_.subnets.size() < 2 ? "enter create it · esc back to the adapters"
                                         : "enter choose its subnet · esc back to the adapters");
        return enter_id();
      case PickerMode::choose_subnet:
        legend("↑↓ anchor subnet · enter create it there · esc back to the id");
        return menu("Anchor subnet for " + model_.id_input + ":", model_.subnets,
                    model_.subnet_cursor);
      case PickerMode::browse: return browse();
      case PickerMode::options: return options();
      case PickerMode::choose_project: return choose_project();
      case PickerMode::choose_resume: return choose_resume();
      case PickerMode::change_adapter:
        legend("↑↓ adapter · enter apply it · esc back to the options");
        return adapter_menu("Change harness adapter (applies to this endpoint):");
      case PickerMode::confirm_purge: return confirm_purge();
    }
  }

 private:
  // Takes the lowest free row, so a second call lands above the first.
  void bottom_line(const Line& line) { canvas_.list(free_.take_bottom(1), {&line, 1}); }
  void legend(std::string_view text) { bottom_line({{std::string(text), grey}}); }

  // A notice replaces the key legend rather than taking another row.
  void notice_or_legend(std::string_view text) {
    if (!model_.notice) return legend(text);
    bottom_line({{*model_.notice, yellow}});
  }

  std::string with_launch_keys(const std::string& text) const {
    return model_.launch_keys_live() ? text + " · h headless · s shortcut" : text;
  }

  // Boxes all that is still free without taking it, so it comes last on a screen. An entry's index
  // is the number of lines before it, which is why the size is compared with the cursor. With no
  // entries, the one line shown is the text for an empty list.
  void menu(std::string_view title, const Texts& entries, std::size_t cursor,
            const std::string& if_empty = "") {
    Lines lines;
    for (const std::string& entry : entries) lines.push_back(item(entry, lines.size() == cursor));
    if (lines.empty()) lines.push_back({{if_empty}});
    canvas_.list(canvas_.box(free_, title), lines, cursor);
  }

  void adapter_menu(std::string_view title) {
    Texts entries;
    for (const AdapterOption& option : model_.adapters) {
      entries.push_back((option.profile ? "└─ " : "") + option.label());
    }
    menu(title, entries, model_.adapter_cursor,
         "(no harness adapters registered — `kiv adapter list`)");
  }

  void enter_id() {
    Lines lines{{{"Enter an endpoint id. Alphanumeric + hyphen + underscore only."}},
                {},
                {{"id: "}, {model_.id_input + "_", bold()}}};
    if (model_.id_error) lines.insert(lines.end(), {{}, {{"invalid: " + *model_.id_error, red}}});
    // With no adapters the cursor points at nothing, so it is checked before use, and the title
    // then goes without a label.
    const std::size_t cursor = model_.adapter_cursor;
    const std::string label =
        cursor < model_.adapters.size() ? model_.adapters[cursor].label() : "";
    canvas_.paragraph(canvas_.box(free_, "New " + label + " endpoint"), lines);
  }

  // Tabs come off the top and legends off the bottom before the rest is split into list and
  // description.
  void browse() {
    category_tabs();
    if (model_.filter_typing) {
      bottom_line({{"/", cyan}, {model_.filter + "_"}});
    } else {
      // The purge key is offered just for a local endpoint that is not online.
      const bool can_purge = row_ != nullptr && row_->local && !row_->is_online();
      notice_or_legend(std::string(browse_legend) + (can_purge ? " · x purge" : ""));
      // Over the keys, so that a list that a filter typed long ago empties still says why.
      if (!model_.filter.empty()) {
        bottom_line({{"/", cyan}, {model_.filter}, {std::string(kept_filter_hint), grey}});
      }
    }
    // The left half is taken first and rounds down: of 21 columns the list gets 10 and the
    // description the other 11.
    endpoint_list(canvas_.box(free_.take_left(free_.cols / 2), "Available endpoints:"));
    const Rect pane = canvas_.box(free_, "Description");
    if (row_ != nullptr) canvas_.paragraph(pane, description_of(*row_));
  }

  void category_tabs() {
    const auto tab = [&](Category category, std::string text) {
      return Span{std::move(text), category == model_.category ? highlight : grey};
    };
    const Line tabs{{"[ "},  tab(Category::project, model_.project_display + "/"),
                    {" | "}, tab(Category::node, model_.node_label + " (here)"),
                    {" | "}, tab(Category::subnets, "Subnets"),
                    {" ]"}};
    canvas_.list(free_.take_top(1), {&tabs, 1});
  }

  void endpoint_list(Rect area) {
    Lines lines;
    std::size_t selected = 0;
    const EndpointRow* previous = nullptr;
    for (const EndpointRow* const row : model_.visible_rows()) {
      if (previous == nullptr || previous->group_label != row->group_label) {
        lines.push_back({{row->group_label, dim(grey)}});
        if (!row->subnets.empty()) {
          lines.push_back({{"  └─ " + text::join(row->subnets, ", "), dim(grey)}});
        }
      }
      // Compares addresses, not ids, so the visible rows and the selected one must point at the
      // same objects.
      if (row == row_) selected = lines.size();
      lines.push_back(endpoint_item(*row, row == row_));
      previous = row;
    }
    if (lines.empty()) lines = empty_list();
    canvas_.list(area, lines, selected);
  }

  Lines empty_list() const {
    if (!model_.filter_hides_all()) return {{{"no endpoints — press n to create"}}};
    Lines lines{{{"no endpoint matches "}, {"/", cyan}, {model_.filter}}};
    lines.push_back(
        {{model_.filter_typing ? "Backspace erases a letter" : "/ edits the filter", grey}});
    return lines;
  }

  // The rows are taken even with nothing selected, so the menu below keeps its place.
  void selection_summary() {
    const Rect area = free_.take_top(summary_rows);
    if (row_ != nullptr) canvas_.list(canvas_.box(area, "Confirm selection"), summary_of(*row_));
  }

  void options() {
    notice_or_legend(with_launch_keys("↑↓ option · enter do it · esc back to the list"));
    selection_summary();
    Texts entries;
    // The entries keep the order of the model's options, because the cursor is an index into them.
    for (const ConfirmOption option : model_.confirm_options()) {
      entries.push_back(confirm_option_label(model_, option));
    }
    menu("Options", entries, model_.confirm_cursor);
  }

  void choose_project() {
    legend(with_launch_keys("↑↓ project · enter start · esc back to the options"));
    selection_summary();
    Texts entries;
    for (const ProjectChoice& choice : model_.project_choices()) entries.push_back(choice.label);
    menu("Choose project:", entries, model_.project_cursor, "(no project history)");
  }

  void choose_resume() {
    legend(with_launch_keys("↑↓ session · enter resume · esc back to the options"));
    selection_summary();
    Texts entries;
    // Without a row the list stays empty, and the menu shows its text for that.
    if (row_ != nullptr) {
      for (const auto& session : row_->resume_rows) entries.push_back(resume_title(session));
    }
    menu("Resume from a prior session:", entries, model_.resume_cursor,
         "(no prior sessions in the ledger)");
  }

  void confirm_purge() {
    notice_or_legend("enter purge · esc back to the list");
    const std::string id = row_ != nullptr ? row_->id : "";
    const Lines lines{{{"Purge "}, {id, bold()}, {"?"}},
                      {},
                      {{"This removes EVERY node-local record for '" + id +
                        "' — perch, session history, visibility rows. Irreversible."}}};
    canvas_.paragraph(canvas_.box(free_, "Purge endpoint"), lines);
  }

  const PickerModel& model_;
  const EndpointRow* const row_;  // The selected one, or null.
  Canvas& canvas_;
  // What no part has claimed yet; it only shrinks.
  Rect free_;
};

}  // namespace

void render(const PickerModel& model, Canvas& canvas) { Frame(model, canvas).draw(); }

}  // namespace kiv::picker
