#include "app/cli/adapter/post_step.h"

#include "base/cmdline/markup.h"
#include "base/json/json.h"
#include "base/os/output.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"
#include "core/adapter/template_keys.h"

namespace kiv::cli {
namespace {

constexpr std::chrono::seconds post_step_budget{120};
// What a command prints to have the manifest's message shown.
constexpr std::string_view asks_for_message = "!!update-message!!";

void print_notice(const std::optional<std::string>& notice) {
  if (!notice) return;
  os::println("{}", text::trim_end(cmdline::render(*notice, cmdline::stdout_color())));
}

std::string input_of(const UpdateReport& report) {
  return json::write(json::Object{{"adapter_applied", report.applied},
                                  {"adapter_name", report.adapter_name},
                                  {"profile_name", nullptr},
                                  {"version", report.version},
                                  {"previous_version", report.previous_version},
                                  {"adapter_dir", report.adapter_dir.native()}});
}

// What the command printed, trimmed.
Result<std::string> run_command(std::string_view command, const UpdateReport& report) {
  adapter::KeyMap keys;
  adapter::inject_adapter_keys(keys, report.adapter_dir, report.adapter_name);
  const std::string input = input_of(report);
  const auto ran = adapter::run_bounded_command(
      command, keys, {.budget = post_step_budget, .input = input}, report.adapter_dir);
  if (!ran) return fail("post-step did not run: {}", ran.error());
  if (!ran->success()) return fail("post-step exited {}", describe_exit(ran->code, ran->err));
  return std::string(text::trim(ran->out));
}

}  // namespace

bool run_update_post_step(const adapter::Update& update, const UpdateReport& report) {
  if (update.post) {
    const auto said = run_command(update.post->command, report);
    if (said) {
      if (!said->empty()) print_notice(*said == asks_for_message ? update.message : *said);
      return true;
    }
    os::eprintln("ADAPTER_UPDATE_POST_FAIL:{}: {}", report.adapter_name, said.error());
  }
  if (report.applied) print_notice(update.message);
  return !update.post;
}

std::string describe_exit(std::optional<int> code, std::string_view last_words) {
  if (text::is_blank(last_words)) return text::quote(code);
  return fmt::format("{} — {}", text::quote(code), text::trim(last_words));
}

}  // namespace kiv::cli
