#include "service/hosting/harness_launch.h"

#include <tuple>

#include "base/crypto/random.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/ascii.h"
#include "base/text/quote.h"
#include "core/adapter/program.h"
#include "core/adapter/template_keys.h"
#include "link/ipc/broker_client.h"

namespace kiv::hosting {
namespace {

constexpr std::size_t session_id_bytes = 8;
// The broker may wait two minutes for another launch of the same endpoint before it takes over.
constexpr std::chrono::minutes reply_bound{3};

template <class T>
Result<T> filled(adapter::RuntimeResult<T> result) {
  if (!result) return fail(ErrorKind::invalid_input, "{}", result.error());
  return *std::move(result);
}

Result<std::string> command_template(const HarnessLaunch& launch) {
  const adapter::Manifest& manifest = launch.manifest;
  if (manifest.adapter.kind != adapter::AdapterKind::harness) {
    return fail(
        "adapter '{}' is kind={}, not a harness — the endpoint lifecycle verbs bring up harness "
        "endpoints",
        launch.adapter, display_name(manifest.adapter.kind));
  }
  if (launch.resume && manifest.session.resume) return manifest.session.resume->command;
  if (manifest.session.self) return manifest.session.self->command;
  return fail("adapter '{}' declares no [session.self] — nothing to bring up", launch.adapter);
}

adapter::KeyMap template_keys(const HarnessLaunch& launch) {
  adapter::KeyMap keys{{"id", launch.endpoint.str()},
                       {"session_id", launch.session_id},
                       {"session_name", launch.endpoint.str()}};
  if (launch.node_label && !launch.node_label->empty()) keys["node"] = *launch.node_label;
  adapter::inject_adapter_keys(keys, launch.adapter_dir, launch.adapter);
  return keys;
}

Result<std::map<std::string, std::string>> session_env(const adapter::Manifest& manifest,
                                                       const adapter::KeyMap& keys) {
  std::map<std::string, std::string> env;
  for (const auto& [name, variable] : manifest.env) {
    if (variable.direction != adapter::EnvDirection::inject || !variable.value) continue;
    env[name] = KIV_TRY(filled(adapter::fill_template(*variable.value, keys)));
  }
  return env;
}

std::optional<std::vector<std::string>> translation_command(const adapter::Manifest& manifest,
                                                            const std::optional<Path>& dir) {
  const auto& binary = manifest.message_idle_translation_binary;
  if (!binary) return std::nullopt;
  return adapter::resolve_translation_argv(*binary, dir, manifest.adapter.name);
}

}  // namespace

std::string mint_session_id() { return crypto::random_hex(session_id_bytes); }

bool is_provisional_session_id(std::string_view text) {
  return text.size() == 2 * session_id_bytes && text::all_bytes(text, [](char32_t c) {
           return text::is_hex_digit(c) && !text::is_ascii_upper(c);
         });
}

Result<ipc::SpawnReq> prepare_harness_spawn(const HarnessLaunch& launch) {
  const std::string command = KIV_TRY(command_template(launch));
  const adapter::KeyMap keys = template_keys(launch);
  const auto argv = KIV_TRY(filled(adapter::fill_template_tokens(command, keys)));
  if (argv.empty()) return fail("empty session command");
  auto env = KIV_TRY(session_env(launch.manifest, keys));

  const std::optional<Path>& dir = launch.adapter_dir;
  return ipc::SpawnReq{
      .program = dir ? adapter::resolve_program_in_dir(argv.front(), *dir) : argv.front(),
      .args = {argv.begin() + 1, argv.end()},
      .rows = launch.rows,
      .cols = launch.cols,
      .endpoint = launch.endpoint.str(),
      .cwd = launch.cwd,
      .env = std::move(env),
      .translation_binary = translation_command(launch.manifest, dir),
      .adapter = launch.adapter,
      .install_dir = dir ? std::optional(dir->native()) : std::nullopt,
  };
}

Result<ipc::Spawned> launch_harness_brokered_in(std::string_view broker_socket,
                                                const HarnessLaunch& launch, LaunchPhases phases) {
  const auto phase = [&, started = os::now()](std::string_view name, std::string_view detail = {}) {
    if (phases == LaunchPhases::reported) launch_phase(launch.endpoint, started, name, detail);
  };
  const auto step = [&](std::string_view failed_phase, auto result) {
    if (!result) phase(failed_phase, fmt::format("err={}", result.error()));
    return result;
  };

  phase("enter", fmt::format("adapter={}", launch.adapter));
  const ipc::SpawnReq request = KIV_TRY(step("prepare_failed", prepare_harness_spawn(launch)));
  phase("prepared");
  phase("connecting", fmt::format("program={}", request.program));
  ipc::BrokerClient client = KIV_TRY(with_context(
      "broker connect",
      step("connect_failed", ipc::BrokerClient::connect_bounded(broker_socket, reply_bound))));
  phase("connected");
  phase("requested");
  const ipc::Spawned spawned = KIV_TRY(
      with_context("broker spawn", step("spawn_failed", client.spawn_session_pid(request))));
  phase("spawned", fmt::format("session={} pid={}", spawned.session_id, text::quote(spawned.pid)));
  std::ignore = client.give_up_seat(spawned.session_id);
  return spawned;
}

Result<std::variant<ipc::Spawned, ipc::SpawnConflict>> launch_harness_brokered_fresh_in(
    std::string_view broker_socket, HarnessLaunch launch) {
  launch.resume = false;
  const ipc::SpawnReq request = KIV_TRY(prepare_harness_spawn(launch));
  ipc::BrokerClient client = KIV_TRY(with_context(
      "broker connect", ipc::BrokerClient::connect_bounded(broker_socket, reply_bound)));
  auto answer = KIV_TRY(with_context("broker spawn", client.spawn_session_fresh_pid(request)));
  if (const auto* spawned = std::get_if<ipc::Spawned>(&answer)) {
    std::ignore = client.give_up_seat(spawned->session_id);
  }
  return answer;
}

void launch_phase(std::string_view endpoint, os::Instant started, std::string_view phase,
                  std::string_view detail) {
  os::report("ER_LAUNCH_PHASE:{} phase={} t_ms={}{}{}", endpoint, phase,
             os::to_ms(os::now() - started), detail.empty() ? "" : " ", detail);
}

std::optional<std::vector<std::string>> read_translation_command(const Path& adapter_dir) {
  const auto text = os::read_text_file(adapter_dir / "manifest.toml");
  if (!text) return std::nullopt;
  const auto manifest = adapter::Manifest::from_toml_str(*text);
  return manifest ? translation_command(*manifest, adapter_dir) : std::nullopt;
}

}  // namespace kiv::hosting
