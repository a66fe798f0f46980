// The TOML form of a manifest. Authors may write a table as an array of its values, so the order
// of every field list is part of the format: add new fields at the end.
#include "core/adapter/manifest.h"

#include "base/text/ascii.h"
#include "base/toml/shape.h"

namespace kiv::adapter {

// clang-format off
const toml::Names<AdapterKind>& shape_of(toml::For<AdapterKind>) {
  // Each table and shape below is a function-local static. It is built on the first call, which
  // C++ makes safe between threads, and the reference returned stays valid while the program runs.
  // No other file's static initialiser can meet it unbuilt.
  static const toml::Names<AdapterKind> names{
      {AdapterKind::harness, "harness"},
      {AdapterKind::shell, "shell"},
  };
  return names;
}

// Static because manifest.h declares no spelling for this enumeration. The two that it does
// declare, for AdapterKind and ServiceStart, must keep external linkage.
static const toml::Names<EnvDirection>& shape_of(toml::For<EnvDirection>) {
  static const toml::Names<EnvDirection> names{
      {EnvDirection::inject, "inject"},
      {EnvDirection::read, "read"},
  };
  return names;
}

static const toml::Names<SessionIdSource>& shape_of(toml::For<SessionIdSource>) {
  static const toml::Names<SessionIdSource> names{
      {SessionIdSource::post_spawn, "post_spawn"},
      {SessionIdSource::uuid_inject, "uuid_inject"},
  };
  return names;
}

const toml::Names<ServiceStart>& shape_of(toml::For<ServiceStart>) {
  static const toml::Names<ServiceStart> names{
      {ServiceStart::boot, "boot"},
      {ServiceStart::bind, "bind"},
  };
  return names;
}

// A strategy's name is checked here, but the keys that it needs are left to validate(). So
// `strategy = "fetcher"` on its own parses, and is then refused for want of `fetcher`.
const toml::Names<HistoryStrategy>& shape_of(toml::For<HistoryStrategy>) {
  static const toml::Names<HistoryStrategy> names{
      {HistoryStrategy::fetcher, "fetcher"},
      {HistoryStrategy::locate_normalize, "locate_normalize"},
      {HistoryStrategy::native, "native"},
  };
  return names;
}

const toml::Names<DigestStrategy>& shape_of(toml::For<DigestStrategy>) {
  static const toml::Names<DigestStrategy> names{
      {DigestStrategy::locate_normalize, "locate_normalize"},
      {DigestStrategy::fetcher, "fetcher"},
  };
  return names;
}

// These names are read as elements of the two lists of [inject]. A bare `idle = 'hook'` is a parse
// error, since a sequence is expected there.
static const toml::Names<InjectMethod>& shape_of(toml::For<InjectMethod>) {
  static const toml::Names<InjectMethod> names{
      {InjectMethod::pty, "pty"},
      {InjectMethod::hook, "hook"},
      {InjectMethod::relay, "relay"},
      {InjectMethod::http, "http"},
  };
  return names;
}

const toml::Names<UpdateAvenue>& shape_of(toml::For<UpdateAvenue>) {
  static const toml::Names<UpdateAvenue> names{
      {UpdateAvenue::delegated, "delegated"},
      {UpdateAvenue::file_pull, "file_pull"},
      {UpdateAvenue::gh_release, "gh_release"},
  };
  return names;
}

// `auto` is a C++ keyword, so the enumerator has another name. Authors write, and to_value()
// writes, the string.
const toml::Names<Transport>& shape_of(toml::For<Transport>) {
  static const toml::Names<Transport> names{
      {Transport::https, "https"},
      {Transport::gh, "gh"},
      {Transport::automatic, "auto"},
  };
  return names;
}

// Spellings match by case: 'Always' is an unknown variant. The parse error lists the names in the
// order of this table, so reordering it changes the message.
const toml::Names<ShellApproval>& shape_of(toml::For<ShellApproval>) {
  static const toml::Names<ShellApproval> names{
      {ShellApproval::none, "none"},
      {ShellApproval::remembered, "remembered"},
      {ShellApproval::always, "always"},
  };
  return names;
}

// "same-node" has a hyphen, which no enumerator can have. The string is the format, so don't align
// it with the underscores of the other tables.
const toml::Names<Broadcast>& shape_of(toml::For<Broadcast>) {
  static const toml::Names<Broadcast> names{
      {Broadcast::subnet, "subnet"},
      {Broadcast::same_node, "same-node"},
      {Broadcast::none, "none"},
  };
  return names;
}

// The enumerator avoids `stdin`, which the C library defines as a macro.
const toml::Names<CommandReceipt>& shape_of(toml::For<CommandReceipt>) {
  static const toml::Names<CommandReceipt> names{
      {CommandReceipt::http, "http"},
      {CommandReceipt::standard_input, "stdin"},
      {CommandReceipt::relay, "relay"},
  };
  return names;
}

const toml::Names<OverCap>& shape_of(toml::For<OverCap>) {
  static const toml::Names<OverCap> names{
      {OverCap::reject, "reject"},
      {OverCap::approve, "approve"},
  };
  return names;
}

// The four helpers differ when a key is missing and when it is written back. A required key must
// be there. A defaulted one keeps the member's initial value and is written even so. An optional
// one is written if it is set, and an omittable one unless it holds its default. In array form
// `["demo", "harness", "1.0", "0.1"]` fills name, kind, version and min_kiv_core_version, and the
// rest may be left off the end.
static const toml::Shape<Adapter>& shape_of(toml::For<Adapter>) {
  static const toml::Shape<Adapter> shape{"Adapter", {
      toml::required("name", &Adapter::name),
      toml::defaulted("kind", &Adapter::kind),
      toml::required("version", &Adapter::version),
      toml::required("min_kiv_core_version", &Adapter::min_kiv_core_version),
      toml::omittable("hostable_types", &Adapter::hostable_types),
      toml::optional("shortcut_basename", &Adapter::shortcut_basename),
      toml::optional("web_short_path", &Adapter::web_short_path),
      toml::optional("docs_dir", &Adapter::docs_dir),
      toml::omittable("host_binaries", &Adapter::host_binaries),
  }};
  return shape;
}

static const toml::Shape<Hook>& shape_of(toml::For<Hook>) {
  static const toml::Shape<Hook> shape{"Hook", {
      toml::required("fires", &Hook::fires),
      toml::omittable("reads", &Hook::reads),
      toml::defaulted("can_inject", &Hook::can_inject),
  }};
  return shape;
}

// The order decides what a short array means: `resume = ['run', '/tmp']` sets the command and then
// the cwd. Putting a field before these would silently change such manifests.
static const toml::Shape<SessionRole>& shape_of(toml::For<SessionRole>) {
  static const toml::Shape<SessionRole> shape{"SessionRole", {
      toml::required("command", &SessionRole::command),
      toml::optional("cwd", &SessionRole::cwd),
      toml::optional("recursion_guard_env", &SessionRole::recursion_guard_env),
      toml::defaulted("detach", &SessionRole::detach),
      toml::omittable("env_remove", &SessionRole::env_remove),
      toml::omittable("keys", &SessionRole::keys),
      toml::optional("invocation_budget_secs", &SessionRole::invocation_budget_secs),
  }};
  return shape;
}

// The roles are optional rather than omittable, so that a role that was declared can be told from
// one that was not. The session as a whole is omittable, and an empty [session] is not written
// back.
static const toml::Shape<Session>& shape_of(toml::For<Session>) {
  static const toml::Shape<Session> shape{"Session", {
      toml::optional("commune_dir", &Session::commune_dir),
      toml::optional("signoff_dir", &Session::signoff_dir),
      toml::optional("self", &Session::self),
      toml::optional("resume", &Session::resume),
      toml::optional("psyche_init", &Session::psyche_init),
      toml::optional("psyche_resume", &Session::psyche_resume),
      toml::optional("echo_commune", &Session::echo_commune),
      toml::optional("signoff", &Session::signoff),
      toml::optional("notif", &Session::notif),
  }};
  return shape;
}

// The direction is required, so the member's initial `inject` is never a fallback for a missing
// key. The value is optional here because the need for it depends on the direction: validate()
// refuses `['inject']`, but accepts `['read']` and `['inject', '']`.
static const toml::Shape<EnvVar>& shape_of(toml::For<EnvVar>) {
  static const toml::Shape<EnvVar> shape{"EnvVar", {
      toml::required("direction", &EnvVar::direction),
      toml::optional("value", &EnvVar::value),
      toml::optional("channel", &EnvVar::channel),
  }};
  return shape;
}

// Only the strategy is required at this level. What must go with it depends on its value, which a
// shape cannot express, so those rules are in validate() and are reported as invalid rather than
// as a parse error.
static const toml::Shape<History>& shape_of(toml::For<History>) {
  static const toml::Shape<History> shape{"History", {
      toml::required("strategy", &History::strategy),
      toml::optional("fetcher", &History::fetcher),
      toml::optional("locate_template", &History::locate_template),
      toml::optional("normalize_command", &History::normalize_command),
  }};
  return shape;
}

// The defaulted strategy stands before the required extractor. A table may leave it out and gets
// locate_normalize, but an array must state it to reach the extractor.
static const toml::Shape<Digest>& shape_of(toml::For<Digest>) {
  static const toml::Shape<Digest> shape{"Digest", {
      toml::defaulted("strategy", &Digest::strategy),
      toml::required("extractor", &Digest::extractor),
      toml::optional("source", &Digest::source),
      toml::optional("window_turns", &Digest::window_turns),
      toml::optional("arg_truncation", &Digest::arg_truncation),
      toml::optional("sprint_collapse", &Digest::sprint_collapse),
  }};
  return shape;
}

// An empty list is dropped on writing and reads the same as a missing one. Code that uses the
// lists cannot tell the two apart.
static const toml::Shape<Inject>& shape_of(toml::For<Inject>) {
  static const toml::Shape<Inject> shape{"Inject", {
      toml::omittable("activity", &Inject::activity),
      toml::omittable("idle", &Inject::idle),
  }};
  return shape;
}

// `expecting` sets the type that a range error names: `max_lines = -1` gives "invalid value:
// integer `-1`, expected usize".
static const toml::Shape<NowSignalSpec>& shape_of(toml::For<NowSignalSpec>) {
  static const toml::Shape<NowSignalSpec> shape{"NowSignalSpec", {
      toml::omittable("only", &NowSignalSpec::only),
      toml::omittable("without", &NowSignalSpec::without),
      toml::optional("max_lines", &NowSignalSpec::max_lines).expecting("usize"),
  }};
  return shape;
}

static const toml::Shape<Io>& shape_of(toml::For<Io>) {
  static const toml::Shape<Io> shape{"Io", {
      toml::defaulted("compliance", &Io::compliance),
      toml::optional("shortform", &Io::shortform),
      toml::optional("now_signal", &Io::now_signal),
  }};
  return shape;
}

// Neither key is required, as an empty table is valid. That both must not be set is a rule of
// validate().
static const toml::Shape<IdleTranslationBinary>& shape_of(toml::For<IdleTranslationBinary>) {
  static const toml::Shape<IdleTranslationBinary> shape{"IdleTranslationBinary", {
      toml::optional("command", &IdleTranslationBinary::command),
      toml::optional("path", &IdleTranslationBinary::path),
  }};
  return shape;
}

// A grace of 0 parses and is refused later by validate(). Left out, it is 30000, and it is written
// back as that number.
static const toml::Shape<Service>& shape_of(toml::For<Service>) {
  static const toml::Shape<Service> shape{"Service", {
      toml::required("command", &Service::command),
      toml::required("start", &Service::start),
      toml::defaulted("stop_grace_ms", &Service::stop_grace_ms),
  }};
  return shape;
}

static const toml::Shape<Identity>& shape_of(toml::For<Identity>) {
  static const toml::Shape<Identity> shape{"Identity", {
      toml::required("session_id_source", &Identity::session_id_source),
      toml::optional("parent_ancestor_name", &Identity::parent_ancestor_name),
  }};
  return shape;
}

static const toml::Shape<UpdatePost>& shape_of(toml::For<UpdatePost>) {
  static const toml::Shape<UpdatePost> shape{"UpdatePost", {
      toml::required("command", &UpdatePost::command),
      toml::defaulted("self_verifies", &UpdatePost::self_verifies),
  }};
  return shape;
}

// Only the avenue is required, since the other keys that must be there depend on it: delegated
// needs a command, file_pull a repo and a signing_key, gh_release a repo. A transport of "auto" is
// the default and is not written back, while a false self_verifies is.
static const toml::Shape<Update>& shape_of(toml::For<Update>) {
  static const toml::Shape<Update> shape{"Update", {
      toml::required("avenue", &Update::avenue),
      toml::optional("command", &Update::command),
      toml::optional("repo", &Update::repo),
      toml::optional("path_regex", &Update::path_regex),
      toml::optional("asset", &Update::asset),
      toml::optional("signing_key", &Update::signing_key),
      toml::defaulted("self_verifies", &Update::self_verifies),
      toml::optional("uninstall", &Update::uninstall),
      toml::optional("message", &Update::message),
      toml::optional("post", &Update::post),
      toml::omittable("transport", &Update::transport),
  }};
  return shape;
}

static const toml::Shape<ShellCapability>& shape_of(toml::For<ShellCapability>) {
  static const toml::Shape<ShellCapability> shape{"ShellCapability", {
      toml::omittable("args", &ShellCapability::args),
      toml::omittable("require_approval", &ShellCapability::require_approval),
      toml::optional("class_key", &ShellCapability::class_key),
  }};
  return shape;
}

static const toml::Shape<Sensory>& shape_of(toml::For<Sensory>) {
  static const toml::Shape<Sensory> shape{"Sensory", {
      toml::omittable("types", &Sensory::types),
  }};
  return shape;
}

static const toml::Shape<Drive>& shape_of(toml::For<Drive>) {
  static const toml::Shape<Drive> shape{"Drive", {
      toml::omittable("types", &Drive::types),
  }};
  return shape;
}

// A false `enable` would be written by this shape, but Shell omits a tunnel that equals the
// default, so `tunnel.enable = false` alone disappears on writing.
static const toml::Shape<Tunnel>& shape_of(toml::For<Tunnel>) {
  static const toml::Shape<Tunnel> shape{"Tunnel", {
      toml::defaulted("enable", &Tunnel::enable),
      toml::optional("protocol", &Tunnel::protocol),
  }};
  return shape;
}

// Required means present, not filled: `spawn = ''` is accepted. The last four tables are plain
// members, not optionals, so an absent [shell.tunnel] reads as a default Tunnel.
static const toml::Shape<Shell>& shape_of(toml::For<Shell>) {
  static const toml::Shape<Shell> shape{"Shell", {
      toml::required("spawn", &Shell::spawn),
      toml::defaulted("ephemeral", &Shell::ephemeral),
      toml::optional("broadcast", &Shell::broadcast),
      toml::optional("command_receipt", &Shell::command_receipt),
      toml::optional("pre_close", &Shell::pre_close),
      toml::optional("close_timeout_ms", &Shell::close_timeout_ms),
      toml::defaulted("persistent", &Shell::persistent),
      toml::optional("wake_command", &Shell::wake_command),
      toml::defaulted("can_shutdown", &Shell::can_shutdown),
      toml::omittable("require_approval", &Shell::require_approval),
      toml::optional("max_instances_per_owner", &Shell::max_instances_per_owner),
      toml::omittable("over_cap", &Shell::over_cap),
      toml::omittable("capabilities", &Shell::capabilities),
      toml::omittable("sensory", &Shell::sensory),
      toml::omittable("drive", &Shell::drive),
      toml::omittable("tunnel", &Shell::tunnel),
  }};
  return shape;
}

// The keywords come first although they may be left out, so an array needs them to reach the text:
// `[["k"], "t"]`.
static const toml::Shape<Hint>& shape_of(toml::For<Hint>) {
  static const toml::Shape<Hint> shape{"Hint", {
      toml::omittable("keywords", &Hint::keywords),
      toml::required("text", &Hint::text),
      toml::defaulted("regex", &Hint::regex),
  }};
  return shape;
}

// The profiles and strings are raw tables with no shape of their own, so any key is allowed inside
// them and unknown_keys() does not look there. An optional table such as [inject] survives writing
// even when it is empty, because its presence is itself a value.
static const toml::Shape<Manifest>& shape_of(toml::For<Manifest>) {
  static const toml::Shape<Manifest> shape{"Manifest", {
      toml::required("adapter", &Manifest::adapter),
      toml::omittable("hooks", &Manifest::hooks),
      toml::omittable("session", &Manifest::session),
      toml::omittable("env", &Manifest::env),
      toml::optional("history", &Manifest::history),
      toml::optional("digest", &Manifest::digest),
      toml::optional("inject", &Manifest::inject),
      toml::optional("io", &Manifest::io),
      toml::optional("message-idle-translation-binary", &Manifest::message_idle_translation_binary),
      toml::optional("service", &Manifest::service),
      toml::optional("identity", &Manifest::identity),
      toml::optional("update", &Manifest::update),
      toml::optional("shell", &Manifest::shell),
      toml::omittable("profiles", &Manifest::profiles),
      toml::omittable("strings", &Manifest::strings),
      toml::omittable("hints", &Manifest::hints),
  }};
  return shape;
}
// clang-format on

namespace {

// Gives the reader's plain error the kind `parse` and its prefix, so that callers can tell it from
// a broken rule. Both ways of reading a manifest go through here.
ManifestResult<Manifest> as_manifest_result(Result<Manifest> read) {
  if (!read) return manifest_unparsable(read.error());
  // Moving the result before the dereference moves the manifest out, instead of copying its
  // tables.
  return *std::move(read);
}

// The name must not be empty, as front() has no meaning then. The entries of the three tables used
// below meet this. Only the first letter changes: "remembered" becomes "Remembered".
std::string capitalised(std::string_view name) {
  return text::ascii_upper(name.front()) + std::string(name.substr(1));
}

}  // namespace

// Validation runs only on a manifest that was read, so a text with both kinds of fault reports the
// parse error. Either way the caller gets one error, the first.
ManifestResult<Manifest> Manifest::from_toml_str(std::string_view text) {
  auto manifest = as_manifest_result(toml::read<Manifest>(text));
  if (manifest) KIV_TRY(manifest->validate());
  return manifest;
}

// Parses the text afresh, and needs no manifest that loads: a text with missing or invalid fields
// can still be listed. One that does not parse becomes a default Value, in which there is nothing
// to list.
std::vector<std::string> Manifest::unknown_keys(std::string_view text) {
  return toml::unknown_keys<Manifest>(toml::parse(text).value_or(toml::Value{}));
}

// The result states defaulted keys that the author left out, so it may hold more than the text
// did, and less where an omittable key held its default.
toml::Value Manifest::to_value() const { return toml::to_value(*this); }

// Skips validate(), so a caller that needs a sound manifest must call it on the result. With no
// text to quote, an error names the key path instead, such as `hints.text`.
ManifestResult<Manifest> Manifest::from_value(const toml::Value& value) {
  return as_manifest_result(toml::from_value<Manifest>(value));
}

// Built on the manifest's own spelling, so changing a name in the tables above changes what
// listings show too.
std::string display_name(AdapterKind kind) { return capitalised(toml::name_of(kind)); }
std::string display_name(ShellApproval approval) { return capitalised(toml::name_of(approval)); }
std::string display_name(OverCap over_cap) { return capitalised(toml::name_of(over_cap)); }

}  // namespace kiv::adapter
