#include <algorithm>

#include "app/cli/family.h"
#include "app/cli/guides.h"
#include "base/cmdline/help.h"
#include "base/cmdline/markup.h"
#include "base/json/shape.h"

namespace kiv::cli {
namespace {

struct HowToJson {
  std::optional<std::string> topic;  // None for the list of topics.
  std::vector<std::string> topics;
  std::string body;  // With its markup.
};

const json::Shape<HowToJson>& shape_of(json::For<HowToJson>) {
  static const json::Shape<HowToJson> shape{
      json::nullable("topic", &HowToJson::topic),
      json::required("topics", &HowToJson::topics),
      json::required("body", &HowToJson::body),
  };
  return shape;
}

std::string topic_rows() {
  std::vector<cmdline::Row> rows;
  for (const Guide& guide : guides()) {
    rows.push_back({std::string(guide.topic), std::string(guide.summary)});
  }
  return cmdline::two_columns(rows, cmdline::longest_name(rows));
}

HowToJson topic_list() {
  HowToJson list{.body = "Topics (`kiv how-to <topic>`):\n" + topic_rows()};
  for (const Guide& guide : guides()) list.topics.emplace_back(guide.topic);
  return list;
}

int show(const Invocation& call, const HowToJson& page) {
  if (call.json()) return print_json(page);
  os::print("{}", cmdline::render(page.body, cmdline::stdout_color()));
  return 0;
}

int cmd_how_to(const Invocation& call) {
  const auto topic = call.optional_text("topic");
  if (!topic) return show(call, topic_list());
  const auto all = guides();
  const auto guide = std::ranges::find(all, *topic, &Guide::topic);
  if (guide != all.end()) return show(call, {.topic = topic, .body = std::string(guide->text)});
  guidance_line(fmt::format("NO_SUCH_TOPIC:{} — topics:\n{}", *topic, topic_rows()));
  return 2;
}

}  // namespace

Command how_to_command() {
  return Command("how-to", "Task-oriented instructions for agents: `how-to <topic>`")
      .details(
          "The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` "
          "lists the topics.")
      .optional_positional("topic", "The topic to print (omit to list available topics)")
      .runs(cmd_how_to);
}

}  // namespace kiv::cli
