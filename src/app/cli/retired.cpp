#include "app/cli/retired.h"

#include <vector>

#include "app/cli/knock/knock.h"
#include "app/cli/output.h"

namespace kiv::cli {
namespace {

constexpr std::string_view endpoint_run_retired =
    "ENDPOINT_RUN_RETIRED: `kiv endpoint run` has been retired. Name the step you mean:\n"
    "  kiv endpoint create <new-id>    mint a NEW endpoint (it starts no session)\n"
    "  kiv endpoint start <id>         a NEW session on an endpoint that already exists\n"
    "  kiv endpoint resume <id>        its latest session back\n"
    "  kiv endpoint auto-start <id>    replay it at every daemon start (was --save)\n"
    "  kiv go <id>                     take me to it, whatever state it is in\n"
    "A generated `kiv-<id>` launcher still baking the old spelling is stale: regenerate it from "
    "the picker (run `kiv`, select the endpoint, press `s`).";

bool is_endpoint_run(Words words) {
  std::vector<std::string_view> names;
  for (const std::string& word : words) {
    if (word == "--") break;
    if (!word.starts_with('-')) names.push_back(word);
  }
  return names.size() >= 2 && names[0] == "endpoint" && names[1] == "run";
}

}  // namespace

std::optional<int> refuse_retired_form(Words words) {
  if (const auto knock = knock_retired_flag(words)) return failed("{}", *knock);
  if (!is_endpoint_run(words)) return std::nullopt;
  guidance_line(endpoint_run_retired);
  return 2;
}

}  // namespace kiv::cli
