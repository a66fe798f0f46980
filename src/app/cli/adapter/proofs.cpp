// kiv adapter digest-proof and translate-proof: an adapter's author checks, before any session
// runs, that its extractor and its translation program keep their contracts. Neither writes
// anything.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/adapter/help.h"
#include "app/cli/adapter/verbs.h"
#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/adapter/profiles.h"
#include "core/adapter/program.h"
#include "core/adapter/template_keys.h"
#include "service/broker/translation_child.h"
#include "service/digest/extract.h"
#include "service/digest/projection.h"
#include "service/digest/render.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view placeholder_session = "proof-session";
constexpr auto extract_budget = 30s;
constexpr auto answer_budget = 5s;
constexpr auto answer_poll = 250ms;

struct ProofTarget {
  Path dir;
  adapter::Manifest manifest;
};

// The registered adapter, or a manifest on disk that need not be registered.
Result<ProofTarget, std::string> resolve_proof_target(const Home& home, std::string_view option,
                                                      const std::optional<std::string>& dir,
                                                      const std::optional<std::string>& manifest) {
  if (!dir && !manifest) {
    auto resolved = adapter::resolve_option(home, option);
    if (!resolved) return std::unexpected(resolved.error().text);
    return ProofTarget{Path(resolved->record.source_dir), std::move(resolved->manifest)};
  }
  const Path file = manifest ? Path(*manifest) : Path(*dir) / adapter::manifest_file_name;
  const Path adapter_dir = dir ? Path(*dir) : file.parent_path();
  const auto text = os::read_text_file(file);
  if (!text)
    return std::unexpected(fmt::format("read manifest {}: {}", file.string(), text.error()));
  auto parsed = adapter::Manifest::from_toml_str(*text);
  if (!parsed) {
    return std::unexpected(fmt::format("parse manifest {}: {}", file.string(), parsed.error()));
  }
  return ProofTarget{adapter_dir, *std::move(parsed)};
}

Result<ProofTarget, std::string> target_of(const Invocation& call) {
  return resolve_proof_target(call.home(), call.text("option"), call.optional_text("--dir"),
                              call.optional_text("--manifest"));
}

std::string session_of(const Invocation& call) {
  return call.optional_text("--session").value_or(std::string(placeholder_session));
}

// As the daemon fills them, but for what only a session knows.
adapter::KeyMap proof_keys(const Invocation& call, const ProofTarget& target) {
  const adapter::Manifest& manifest = target.manifest;
  adapter::KeyMap keys{{"id", call.text("option")}, {"session_id", session_of(call)}};
  adapter::inject_adapter_keys(keys, target.dir, manifest.adapter.name);
  adapter::inject_read_env_keys(keys, manifest, adapter::capture_read_env(manifest));
  std::error_code error;
  const Path cwd = std::filesystem::current_path(error);
  if (!error) keys.try_emplace("cwd", text::utf8_lossy(cwd.native()));
  return keys;
}

digest::ProjectionOptions projection_options(const adapter::Digest& settings) {
  digest::ProjectionOptions options;
  if (settings.window_turns) options.window_turns = *settings.window_turns;
  if (settings.arg_truncation) options.arg_truncation = *settings.arg_truncation;
  if (settings.sprint_collapse) options.sprint_collapse = *settings.sprint_collapse;
  return options;
}

void print_digest_proof(std::string_view option, const std::vector<std::string>& lines,
                        const digest::Diagnosed& diagnosed) {
  const auto& diagnostics = diagnosed.diagnostics;
  os::println("=== digest-proof: {} ===", option);
  os::println("parsed {} record(s), dropped {}", diagnostics.parsed, diagnostics.dropped.size());
  os::println("\n--- parsed records ---");
  for (const std::string& line : lines) {
    if (digest::record_to_tagged_result(line)) os::println("  {}", text::escape_controls(line));
  }
  os::println("\n--- rendered digest ---");
  const std::string rendered = digest::render_digest(diagnosed.digest);
  if (text::is_blank(rendered)) {
    os::println("  (empty)");
  } else {
    os::print("{}", rendered);
  }
  if (diagnostics.dropped.empty()) return;
  os::println("\n--- dropped lines ---");
  for (const digest::DroppedLine& dropped : diagnostics.dropped) {
    os::println("  line {}: {} — {}", dropped.line_no, text::escape_controls(dropped.line),
                text::escape_controls(dropped.reason.text));
  }
}

int cmd_digest_proof(const Invocation& call) {
  const std::string& option = call.text("option");
  const auto target = target_of(call);
  if (!target) return failed("DIGEST_PROOF_FAIL:{}: {}", option, target.error());
  if (!target->manifest.digest) {
    return misused("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] extractor", option);
  }
  adapter::Digest settings = *target->manifest.digest;
  const auto sample = call.optional_text("--sample");
  if (sample) {
    settings.source = *sample;
    settings.strategy = adapter::DigestStrategy::locate_normalize;
  }
  const auto lines = digest::extract_digest(settings, target->manifest.history,
                                            proof_keys(call, *target), extract_budget, target->dir);
  if (!lines) {
    os::eprintln("DIGEST_PROOF_EXTRACT_FAIL:{}: {}", option, lines.error().text);
    if (!sample) os::eprintln("  tip: pass --sample <log> to run against a real session log");
    return failed(
        "  tip: digest-proof fills {{id}} and {{session_id}} (use --session <id> to pin the "
        "session id), {{adapter_dir}}, {{adapter_name}}, {{cwd}} and the [env] variables it "
        "reads; other keys are runtime-only and won't resolve here");
  }
  const auto diagnosed = digest::project_lines_diagnosed(*lines, projection_options(settings));
  print_digest_proof(option, *lines, diagnosed);
  const auto& diagnostics = diagnosed.diagnostics;
  if (!diagnostics.dropped.empty()) {
    return failed("DIGEST_PROOF_DROPS:{}: {} line(s) did not match the contract", option,
                  diagnostics.dropped.size());
  }
  if (diagnostics.parsed > 0) return succeeded("DIGEST_PROOF_OK:{}", option);
  return failed(
      "DIGEST_PROOF_EMPTY:{}: extractor produced no contract records (a silent-empty "
      "digest)",
      option);
}

struct Collected {
  std::vector<broker::KeyCmd> commands;
  bool committed = false;
};

// Until a commit, the end of the program's output, or five seconds.
Collected collect_answer(broker::TranslationChild& child) {
  Collected collected;
  const os::Deadline deadline(answer_budget);
  while (!deadline.passed()) {
    auto command = child.receive(std::min(deadline, os::Deadline(answer_poll)));
    if (!command) {
      if (command.error() == os::NotReceived::closed) break;
      continue;
    }
    collected.commands.push_back(*command);
    const auto* commit = std::get_if<broker::KeyCmdKinds::Commit>(&*command);
    if (commit && commit->commit) {
      collected.committed = true;
      break;
    }
  }
  return collected;
}

std::string describe(const broker::KeyCmd& command) {
  using Kinds = broker::KeyCmdKinds;
  if (const auto* key = std::get_if<Kinds::Key>(&command)) {
    const auto bytes = broker::key_to_bytes(key->key);
    const std::string name = text::escape_controls(key->key);
    if (!bytes) return fmt::format("  key   {} -> (unmapped — skipped at apply)", name);
    std::vector<std::string> hex;
    for (const unsigned char byte : *bytes) hex.push_back(fmt::format("{:02x}", byte));
    return fmt::format("  key   {} -> [{}]", name, fmt::join(hex, " "));
  }
  if (const auto* typed = std::get_if<Kinds::Text>(&command)) {
    return fmt::format("  text  {}", text::quote(typed->text));
  }
  if (const auto* delay = std::get_if<Kinds::Delay>(&command)) {
    return fmt::format("  delay {}ms", delay->delay_ms);
  }
  return fmt::format("  commit {}", std::get<Kinds::Commit>(command).commit);
}

std::string envelope_of(const Invocation& call) {
  std::string envelope = call.text("--event");
  const auto replace_all = [&](std::string_view token, std::string_view value) {
    for (auto at = envelope.find(token); at != std::string::npos;
         at = envelope.find(token, at + value.size())) {
      envelope.replace(at, token.size(), value);
    }
  };
  replace_all("{id}", call.text("option"));
  replace_all("{session_id}", session_of(call));
  return envelope;
}

int report_translation(std::string_view option, const Collected& collected, std::size_t bad_lines) {
  os::println("=== translate-proof: {} ===", option);
  os::println("emitted {} command(s), commit: {}", collected.commands.size(),
              collected.committed ? "yes" : "no");
  os::println("\n--- emitted keystroke commands ---");
  for (const broker::KeyCmd& command : collected.commands) os::println("{}", describe(command));
  // The daemon would refuse the whole translation for such a line.
  if (bad_lines > 0) {
    return failed(
        "TRANSLATE_PROOF_BAD_LINE:{}: binary emitted {} line(s) that are no keystroke "
        "command",
        option, bad_lines);
  }
  if (collected.commands.empty()) {
    return failed(
        "TRANSLATE_PROOF_EMPTY:{}: binary emitted no keystroke commands (a "
        "silent-empty translation)",
        option);
  }
  if (collected.committed) return succeeded("TRANSLATE_PROOF_OK:{}", option);
  return failed(
      "TRANSLATE_PROOF_NO_COMMIT:{}: binary emitted {} command(s) but never a "
      "terminating {{commit}} — the broker would hit the commit deadline and FAULT",
      option, collected.commands.size());
}

int cmd_translate_proof(const Invocation& call) {
  const std::string& option = call.text("option");
  const auto target = target_of(call);
  if (!target) return failed("TRANSLATE_PROOF_FAIL:{}: {}", option, target.error());
  const auto& section = target->manifest.message_idle_translation_binary;
  if (!section) {
    return misused(
        "TRANSLATE_PROOF_NO_SECTION:{}: adapter declares no [message-idle-translation-binary]",
        option);
  }
  const auto argv =
      adapter::resolve_translation_argv(*section, target->dir, target->manifest.adapter.name);
  if (!argv || argv->empty()) {
    return misused("TRANSLATE_PROOF_EMPTY:{}: translation binary resolves to nothing", option);
  }
  auto child = broker::TranslationChild::spawn(*argv);
  if (!child) {
    return failed("TRANSLATE_PROOF_SPAWN_FAIL:{}: {}: {}", option, text::quote(*argv),
                  child.error());
  }
  (*child)->introduce(option);
  const auto fed = (*child)->send(broker::ToBinary::Event{envelope_of(call)});
  if (!fed) return failed("TRANSLATE_PROOF_FEED_FAIL:{}: {}", option, fed.error());
  const Collected collected = collect_answer(**child);
  (*child)->terminate();
  return report_translation(option, collected, (*child)->bad_lines());
}

}  // namespace

Command adapter_digest_proof_command() {
  return Command("digest-proof", adapter_help::digest_proof)
      .positional("option", adapter_help::digest_proof_option, {.value_name = "OPTION"})
      .option("--sample", adapter_help::proof_sample)
      .option("--session", adapter_help::proof_digest_session)
      .option("--dir", adapter_help::proof_digest_dir)
      .option("--manifest", adapter_help::proof_manifest)
      .runs(cmd_digest_proof);
}

Command adapter_translate_proof_command() {
  return Command("translate-proof", adapter_help::translate_proof)
      .positional("option", adapter_help::translate_proof_option, {.value_name = "OPTION"})
      .required_option("--event", adapter_help::proof_event)
      .option("--session", adapter_help::proof_translate_session)
      .option("--dir", adapter_help::proof_translate_dir)
      .option("--manifest", adapter_help::proof_manifest)
      .runs(cmd_translate_proof);
}

}  // namespace kiv::cli
