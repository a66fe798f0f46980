#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/cli/family.h"
#include "base/crypto/hash.h"
#include "base/json/json.h"
#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/text/ascii.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"
#include "service/firewall/inbound_check.h"
#include "service/update/release.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view path_marker = "# added by kiv installer";

// None when the machine does not say, or names an architecture we do not know.
std::optional<std::string_view> machine_arch() {
  const auto ran = adapter::run_bounded_command("uname -m", {}, {.budget = 5s});
  if (!ran) return std::nullopt;
  const std::string_view arch = text::trim(ran->out);
  if (arch == "x86_64" || arch == "amd64") return "x86_64";
  if (arch == "aarch64" || arch == "arm64") return "aarch64";
  return std::nullopt;
}

bool refused(std::string_view line) {
  os::eprintln("INSTALL_REFUSED:{}", line);
  return false;
}

bool sidecar_verifies(const Path& sidecar, std::string_view bytes, const Home& home) {
  const auto text = os::read_file(sidecar);
  if (!text) {
    return refused(fmt::format("SidecarUnreadable — {}: {}", sidecar.string(), text.error()));
  }
  const auto signed_set = json::read<update::SignedUpdateSet>(*text);
  if (!signed_set) {
    return refused(fmt::format("SidecarMalformed — {}: {}", sidecar.string(), signed_set.error()));
  }
  const auto policy = update::VerifyPolicy::production(home.identity_dir(), 0, 0);
  const auto meta = update::verify_update_set_metadata(*signed_set, policy);
  if (!meta) {
    return refused(
        fmt::format("SidecarUntrusted — {}; nothing was written", meta.error().diagnostic()));
  }
  if (const auto matched = update::verify_update_set_artifact(*meta, update::this_triple, bytes);
      !matched) {
    return refused(fmt::format("SidecarArtifactMismatch — {}; nothing was written",
                               matched.error().diagnostic()));
  }
  os::println("INSTALL_VERIFIED: signed set {} ({}), key {}", meta->version, meta->product_version,
              meta->key_id);
  return true;
}

bool verify_bootstrap_bytes(const Invocation& call, const Path& exe) {
  const auto expected = call.optional_text("--expect-sha256");
  const auto sidecar = call.optional_text("--release-json");
  if (!expected && !sidecar) return true;
  const auto bytes = os::read_file(exe);
  if (!bytes) {
    return refused(fmt::format("UnreadableSelf — cannot read {}: {}", exe.string(), bytes.error()));
  }
  const std::string actual = crypto::sha256_hex(*bytes);
  os::println("INSTALL_SHA256: {}", actual);
  if (expected) {
    const std::string_view typed = text::trim(*expected);
    if (text::ascii_lower(typed) != actual) {
      return refused(fmt::format(
          "ExpectedShaMismatch — expected {}, downloaded {}; nothing was written", typed, actual));
    }
  }
  return !sidecar || sidecar_verifies(Path(*sidecar), *bytes, call.home());
}

Result<> place(const Path& exe, const Path& target) {
  const Path parent = target.parent_path();
  if (parent.empty()) return fail("install target has no parent dir");
  if (auto made = os::create_directories(parent); !made) {
    return fail("create {}: {}", parent.string(), made.error());
  }
  const Path staging = parent / fmt::format(".kiv-install-{}", ::getpid());
  // Any account may run kiv from where it is installed.
  if (auto copied = os::copy_file(exe, staging, 0755); !copied) {
    return fail("stage {}: {}", staging.string(), copied.error());
  }
  if (auto renamed = os::rename(staging, target); !renamed) {
    std::ignore = os::remove_file(staging);
    return fail("place {}: {} (is kiv running from there? stop it and re-run)", target.string(),
                renamed.error());
  }
  return {};
}

// Within double quotes the shell still expands `$`, backticks and backslashes: escape them, so
// that a directory's name is only ever a name at each login.
std::string shell_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + ":$PATH\"";
}

// The reason it was skipped, if it was.
std::optional<std::string> register_on_path(const Path& dir) {
  const auto home = os::env_text("HOME");
  if (!home || home->empty()) return "no $HOME";
  const Path profile = Path(*home) / ".profile";
  const auto text = os::read_file(profile);
  if (text && text->find(path_marker) != std::string::npos) return std::nullopt;
  const std::string block =
      fmt::format("\n{}\nexport PATH={}\n", path_marker, shell_quoted(dir.string()));
  const os::InheritedFileMask users;  // The profile is the user's.
  if (const auto appended = os::append_file(profile, block); !appended) {
    return fmt::format("append {}: {}", profile.string(), appended.error());
  }
  os::println(
      "kiv install: registered {} on your PATH via ~/.profile (takes effect in new login shells)",
      dir.string());
  return std::nullopt;
}

int cmd_install(const Invocation& call) {
  if (const auto arch = machine_arch();
      arch && !update::this_triple.starts_with(fmt::format("{}-", *arch))) {
    return failed(
        "INSTALL_REFUSED:PlatformMismatch — this binary is built for `{}` but this machine "
        "reports arch `{}` — download the release asset for this machine",
        update::this_triple, *arch);
  }
  const Result<Path>& exe = os::executable_path();
  if (!exe) return failed("INSTALL_FAIL: cannot resolve the running exe: {}", exe.error());
  if (!verify_bootstrap_bytes(call, *exe)) return 1;

  // A relative directory would put a path on PATH that means something else in each shell.
  const auto dir_option = call.optional_text("--dir");
  const Path dir = std::filesystem::absolute(dir_option ? Path(*dir_option) : call.home() / "bin")
                       .lexically_normal();
  const Path target = dir / "kiv";
  const auto here = os::canonical(*exe);
  const auto there = os::canonical(target);
  if (here && there && *here == *there) {
    os::println("INSTALL_OK: already installed at {}", target.string());
  } else {
    const auto placed = [&] {
      // A folder of the user's choosing is the user's, not kiv's.
      std::optional<os::InheritedFileMask> users;
      if (dir_option) users.emplace();
      return place(*exe, target);
    }();
    if (!placed) {
      return failed("INSTALL_FAIL: {}", placed.error());
    }
    os::println("INSTALL_OK: placed {}", target.string());
  }
  if (firewall::inbound::reconcile_on_placement() == firewall::inbound::PlacementOutcome::gated) {
    os::println(
        "INSTALL_FIREWALL_GATED: KIV_INSTALL_NO_FIREWALL is set — the inbound-UDP rule was left "
        "exactly as it was and NOT verified against this binder");
  }
  if (!call.has("--no-path")) {
    if (const auto skipped = register_on_path(dir)) {
      os::eprintln("INSTALL_PATH_SKIPPED: {}", *skipped);
      os::eprintln("kiv install: invoke it absolutely ({}) or add {} to PATH yourself",
                   target.string(), dir.string());
    }
  }
  os::println(
      "kiv install: in THIS terminal invoke it as {}; self-update now rides the gh channel (`kiv "
      "update fetch`)",
      target.string());
  return 0;
}

}  // namespace

Command install_command() {
  return Command("install", "Self-install this binary onto the node (the bootstrap path)")
      .details(
          "Run it from a downloaded release binary: it places itself at the canonical install "
          "dir, registers that dir on your user PATH, and refuses a binary built for another "
          "platform. First-run identity and daemon start happen on the first normal invocation, "
          "as always. Non-interactive and idempotent — re-running is safe.")
      .option("--dir", "Install dir override (default: the kiv home's bin dir)",
              {.value_name = "DIR"})
      .flag("--no-path", "Skip user-PATH registration")
      .option("--expect-sha256",
              "Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap "
              "listener prints. The hash of what you downloaded is printed BEFORE it is compared, "
              "so an operator can read both",
              {.value_name = "HEX"})
      .option("--release-json",
              "The `.release.json` provenance sidecar downloaded beside the binary. Its signature "
              "and this platform's digest are re-verified against THIS binary's built-in release "
              "keys before anything is written",
              {.value_name = "PATH"})
      .runs(cmd_install);
}

}  // namespace kiv::cli
