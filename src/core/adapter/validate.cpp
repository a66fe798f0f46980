// The rules that a manifest must keep beyond the types of its keys. A rule that asks for a key is
// content with an empty text, unless it says that the text must not be blank.
#include "base/text/trim.h"
#include "core/adapter/manifest.h"
#include "core/adapter/served_paths.h"

namespace kiv::adapter {
namespace {

using text::is_blank;

// Carries a verdict from the served path checks over into the manifest's own result type. The
// error is passed as an argument and not as the format string, so braces in its text are not read
// as placeholders.
ManifestResult<> as_rule(const Result<>& verdict) {
  if (!verdict) return manifest_invalid("{}", verdict.error());
  return {};
}

// The name is checked first because later messages quote it to say which adapter is at fault.
// Whether [shell] exists is passed in, as it is a table beside [adapter] and not part of it.
ManifestResult<> check_header(const Adapter& adapter, bool has_shell_table) {
  if (is_blank(adapter.name)) return manifest_invalid("adapter.name must not be empty");
  if (is_blank(adapter.version)) {
    return manifest_invalid("adapter '{}': version must not be empty", adapter.name);
  }
  if (adapter.web_short_path) KIV_TRY(as_rule(validate_web_short_path(*adapter.web_short_path)));
  if (adapter.docs_dir) KIV_TRY(as_rule(validate_docs_dir(adapter.name, *adapter.docs_dir)));

  // Kind and table must agree in both directions: a shell adapter needs [shell], and a harness
  // adapter must not have it.
  if (adapter.kind == AdapterKind::shell && !has_shell_table) {
    return manifest_invalid("shell adapter '{}' is missing its [shell] section", adapter.name);
  }
  if (adapter.kind == AdapterKind::harness && has_shell_table) {
    return manifest_invalid(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")",
        adapter.name);
  }
  return {};
}

ManifestResult<> check_service(const Service& service, std::string_view adapter_name) {
  if (is_blank(service.command)) {
    return manifest_invalid(
        "adapter '{}': [service].command must not be empty — a declared service means kiv-core "
        "owns and supervises a process",
        adapter_name);
  }
  if (service.stop_grace_ms == 0) {
    return manifest_invalid(
        "adapter '{}': [service].stop_grace_ms must be > 0 — quiesce is cooperative exit within a "
        "grace deadline, and a zero grace leaves no window to exit in",
        adapter_name);
  }
  return {};
}

ManifestResult<> check_shell(const Shell& shell) {
  // Leaving `enable` out is the same as false, so a label alone is refused.
  if (shell.tunnel.protocol && !shell.tunnel.enable) {
    return manifest_invalid(
        "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an "
        "enabled tunnel's opaque wire");
  }
  for (const auto& [op, capability] : shell.capabilities) {
    // Looks only at the capability's own approval, which is `none` when left out. A stricter
    // `require_approval` on [shell] itself does not make a class key acceptable here.
    if (capability.class_key && capability.require_approval == ShellApproval::none) {
      return manifest_invalid(
          "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
          "(remembered|always) — a class key only scopes a grant",
          op);
    }
  }
  return {};
}

// Each strategy is asked only for the keys it uses; `native` needs none. Keys of another strategy
// are tolerated, and a `locate_template` kept that way can still serve [digest].
ManifestResult<> check_history(const History& history) {
  if (history.strategy == HistoryStrategy::fetcher && !history.fetcher) {
    return manifest_invalid("[history] strategy = \"fetcher\" requires `fetcher`");
  }
  if (history.strategy == HistoryStrategy::locate_normalize &&
      !(history.locate_template && history.normalize_command)) {
    return manifest_invalid(
        "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
        "`normalize_command`");
  }
  return {};
}

ManifestResult<> check_digest(const Digest& digest, const std::optional<History>& history) {
  if (is_blank(digest.extractor)) {
    return manifest_invalid("[digest] requires a non-empty `extractor` command");
  }
  // The history's template counts whatever the history's own strategy is, so a [history] that uses
  // `fetcher` can still supply the log path.
  const bool has_source = digest.source || (history && history->locate_template);
  if (digest.strategy == DigestStrategy::locate_normalize && !has_source) {
    return manifest_invalid(
        "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
        "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates "
        "itself; a log-less adapter pushes via `api digest-entry` and declares no [digest])");
  }
  // An unset optional does not equal 0, so leaving the key out passes and only an explicit 0 is
  // refused.
  if (digest.window_turns == 0u) {
    return manifest_invalid("[digest] `window_turns` must be greater than 0");
  }
  return {};
}

ManifestResult<> check_translation(const IdleTranslationBinary& binary) {
  const auto refuse = [](std::string_view reason) {
    return manifest_invalid("[message-idle-translation-binary] {}", reason);
  };
  // Past this test at most one of the two is set, so the blank checks below cannot both apply.
  if (binary.command && binary.path) {
    return refuse(
        "declare exactly one of `command` or `path` (both set; `path` is deprecated — prefer "
        "`command`)");
  }
  if (binary.command && is_blank(*binary.command)) return refuse("`command` must be non-empty");
  if (binary.path && is_blank(*binary.path)) {
    return refuse("`path` must be non-empty (omit the table entirely for no translation binary)");
  }
  return {};
}

ManifestResult<> check_env(const toml::Map<EnvVar>& env) {
  for (const auto& [name, variable] : env) {
    // A `read` variable may go without a value, because the process environment can supply it; an
    // injected one has no other source.
    if (variable.direction == EnvDirection::inject && !variable.value) {
      return manifest_invalid("[env.{}] direction = \"inject\" requires a `value`", name);
    }
  }
  return {};
}

// What is required depends on the avenue: `delegated` needs a command, `file_pull` a repository
// and a signing key, `gh_release` a repository. For these keys only presence is tested; the form
// of the signing key is not looked at here.
ManifestResult<> check_update(const Update& update) {
  using enum UpdateAvenue;
  if (update.avenue == delegated && !update.command) {
    return manifest_invalid("[update] avenue = \"delegated\" requires `command`");
  }
  if (update.avenue == file_pull && !update.repo) {
    return manifest_invalid("[update] avenue = \"file_pull\" requires `repo`");
  }
  if (update.avenue == file_pull && !update.signing_key) {
    return manifest_invalid(
        "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
  }
  if (update.avenue == gh_release && !update.repo) {
    return manifest_invalid(
        "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
        "ship updates)");
  }
  if (update.post && is_blank(update.post->command)) {
    return manifest_invalid(
        "[update.post] `command` must be non-empty (omit the table for no post-step)");
  }
  return {};
}

}  // namespace

// Stops at the first broken rule, so a manifest with several mistakes reveals them one at a time.
// The header goes first, which means that the service check can quote a name known not to be
// blank. Optional tables are checked only when declared, and the digest check also gets the
// history, whose template it may fall back on. Placeholders are left to validate_templates().
ManifestResult<> Manifest::validate() const {
  KIV_TRY(check_header(adapter, shell.has_value()));
  if (service) KIV_TRY(check_service(*service, adapter.name));
  if (shell) KIV_TRY(check_shell(*shell));
  if (history) KIV_TRY(check_history(*history));
  if (digest) KIV_TRY(check_digest(*digest, history));
  if (message_idle_translation_binary) KIV_TRY(check_translation(*message_idle_translation_binary));
  KIV_TRY(check_env(env));
  if (update) KIV_TRY(check_update(*update));
  return {};
}

}  // namespace kiv::adapter
