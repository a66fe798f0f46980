#include "core/home/info.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/home/perch.h"
#include "core/home/raw_state.h"

namespace kiv::home {

const json::Names<Status>& shape_of(json::For<Status>) {
  static const json::Names<Status> names{
      {Status::unbound, "unbound"}, {Status::online, "online"}, {Status::offline, "offline"}};
  return names;
}

const json::Names<RestState>& shape_of(json::For<RestState>) {
  static const json::Names<RestState> names{{RestState::active, "active"},
                                            {RestState::dormant, "dormant"},
                                            {RestState::suspended, "suspended"}};
  return names;
}

const json::Names<PidRole>& shape_of(json::For<PidRole>) {
  static const json::Names<PidRole> names{{PidRole::relay, "relay"}, {PidRole::binder, "binder"}};
  return names;
}

const json::Shape<PsycheHostError>& shape_of(json::For<PsycheHostError>) {
  static const json::Shape<PsycheHostError> shape{
      json::required("reason", &PsycheHostError::reason),
      json::required("ts", &PsycheHostError::ts),
      json::required("attempts", &PsycheHostError::attempts),
      json::omittable("slots", &PsycheHostError::slots),
  };
  return shape;
}

const json::Shape<PsycheRoleAbsent>& shape_of(json::For<PsycheRoleAbsent>) {
  static const json::Shape<PsycheRoleAbsent> shape{
      json::required("role", &PsycheRoleAbsent::role),
      json::required("since", &PsycheRoleAbsent::since),
  };
  return shape;
}

namespace {

// Written as the bool that it has always been: none for a record that makes no claim.
const json::Via<Control, std::optional<bool>>& control_form() {
  static const json::Via<Control, std::optional<bool>> form{
      [](const Control& control) -> std::optional<bool> {
        if (control == Control::unclaimed) return std::nullopt;
        return control == Control::by_broker;
      },
      [](std::optional<bool> claim) -> Result<Control> {
        if (!claim) return Control::unclaimed;
        return *claim ? Control::by_broker : Control::not_by_broker;
      }};
  return form;
}

}  // namespace

const json::Shape<Seats>& shape_of(json::For<Seats>) {
  static const json::Shape<Seats> shape{
      json::optional("driven_by", &Seats::driven_by),
      json::defaulted("controlled", &Seats::controlled),
      json::optional("viewer_count", &Seats::viewer_count),
  };
  return shape;
}

const json::Shape<Rest>& shape_of(json::For<Rest>) {
  static const json::Shape<Rest> shape{
      json::optional("rest_state", &Rest::state),
      json::optional("dormant_since_ms", &Rest::dormant_since_ms),
      json::optional("auto_suspend_after_ms", &Rest::auto_suspend_after_ms),
  };
  return shape;
}

const json::Shape<HostFaults>& shape_of(json::For<HostFaults>) {
  static const json::Shape<HostFaults> shape{
      json::optional("psyche_host_error", &HostFaults::psyche_host_error),
      json::optional("psyche_role_absent", &HostFaults::psyche_role_absent),
      json::optional("host_error", &HostFaults::host_error),
  };
  return shape;
}

const json::Shape<Hosting>& shape_of(json::For<Hosting>) {
  static const json::Shape<Hosting> shape{
      json::omittable("controllable", &Hosting::control, control_form()),
      json::optional("input_backpressure", &Hosting::input_backpressure),
      json::optional("translation_fault", &Hosting::translation_fault),
  };
  return shape;
}

const json::Shape<InfoJson>& shape_of(json::For<InfoJson>) {
  static const json::Shape<InfoJson> shape{
      json::required("id", &InfoJson::id),
      json::required("started", &InfoJson::started),
      json::required("pid", &InfoJson::pid, json::Untagged<PidValue>("PidValue")),
      json::required("session_id", &InfoJson::session_id),
      json::required("state", &InfoJson::type),
      json::optional("parent_pid", &InfoJson::parent_pid),
      json::optional("cwd", &InfoJson::cwd),
      json::optional("status", &InfoJson::status),
      json::optional("last_active_ms", &InfoJson::last_active_ms),
      json::flattened(&InfoJson::seats),
      json::flattened(&InfoJson::rest),
      json::optional("resources", &InfoJson::resources),
      json::optional("home_subnet", &InfoJson::home_subnet),
      json::optional("adapter", &InfoJson::adapter),
      json::flattened(&InfoJson::faults),
      json::flattened(&InfoJson::hosting),
      json::omittable("read_env", &InfoJson::read_env),
      json::optional("agent_id", &InfoJson::agent_id),
      json::optional("agent_type", &InfoJson::agent_type),
      json::optional("pid_started_at", &InfoJson::pid_started_at),
      json::optional("pid_role", &InfoJson::pid_role),
  };
  return shape;
}

std::optional<os::Pid> InfoJson::numeric_pid() const {
  const auto* number = std::get_if<os::Pid>(&pid);
  return number ? std::optional(*number) : std::nullopt;
}

bool InfoJson::is_harness_only() const {
  return type == protocol::EndpointType::Kind::live_agent && !is_controllable();
}

namespace {

// Once for each damaged version of each record in a process, which may read it again and again:
// a daemon's log then names it without filling up.
void note_unreadable(const Path& file, const Error& error) {
  const auto info = os::file_info(file);
  const std::string version =
      fmt::format("{}:{}", file, info ? fmt::to_string(info->modified_ms()) : "-");
  static std::mutex mutex;
  static std::set<std::string> noted;
  {
    const std::scoped_lock lock(mutex);
    if (!noted.insert(version).second) return;
  }
  os::report("INFO_UNREADABLE: {}", error);
}

Error damaged(const Path& file, const Error& why) {
  return {ErrorKind::invalid_data,
          fmt::format("{} cannot be read ({}) and is left as it is: move it aside to make the "
                      "endpoint's record anew",
                      file, why)};
}

}  // namespace

Result<std::optional<InfoJson>> load_info(const Perch& perch) {
  const Path file = perch.info_file();
  auto content = os::read_file_if_present(file);
  // A perch that is a file has no record either.
  const bool absent = content ? !*content : content.error().os_code == ENOTDIR;
  if (absent) return std::optional<InfoJson>();
  auto info = content ? json::read<InfoJson>(**content) : fail(content.error());
  if (info) return std::optional(*std::move(info));
  return fail(damaged(file, info.error()));
}

std::optional<InfoJson> read_info(const Perch& perch) {
  auto info = load_info(perch);
  if (!info) {
    note_unreadable(perch.info_file(), info.error());
    return std::nullopt;
  }
  return *std::move(info);
}

std::optional<InfoJson> parse_info(const Path& file, std::string_view content) {
  auto info = json::read<InfoJson>(content);
  if (!info) {
    note_unreadable(file, damaged(file, info.error()));
    return std::nullopt;
  }
  return *std::move(info);
}

namespace {

// The last record parsed of each file, by the path's text, with the text it was parsed from and,
// once the file has stood unchanged for a while, how the file looked just before it was read.
class ParsedRecords {
 public:
  static ParsedRecords& shared() {
    static auto* const parsed = new ParsedRecords;
    return *parsed;
  }

  // Where the file looks as it did before it was last read, and had stood so for long enough.
  std::shared_ptr<const InfoJson> find_unchanged(const Path& file, const os::FileInfo& looked) {
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(file.native());
    if (found == records_.end() || !found->second.looked) return nullptr;
    return is_same_look(*found->second.looked, looked) ? found->second.record : nullptr;
  }

  std::shared_ptr<const InfoJson> find(const Path& file, std::string_view text,
                                       const std::optional<os::FileInfo>& looked) {
    const std::lock_guard lock(mutex_);
    const auto found = records_.find(file.native());
    if (found == records_.end() || found->second.text != text) return nullptr;
    found->second.looked = looked;
    return found->second.record;
  }

  void keep(const Path& file, std::string text, std::shared_ptr<const InfoJson> record,
            const std::optional<os::FileInfo>& looked) {
    const std::lock_guard lock(mutex_);
    if (records_.size() >= most) records_.clear();  // Perches come and go; this is a cache.
    records_.insert_or_assign(file.native(), Parsed{std::move(text), std::move(record), looked});
  }

 private:
  static constexpr std::size_t most = 1024;

  static bool is_same_look(const os::FileInfo& kept, const os::FileInfo& now) {
    return kept.is_same_file(now) && kept.size == now.size && kept.modified_ns == now.modified_ns;
  }

  struct Parsed {
    std::string text;
    std::shared_ptr<const InfoJson> record;
    std::optional<os::FileInfo> looked;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Parsed> records_;
};

// A file's time of change has the grain of the kernel's clock tick, so two writes within one
// tick may leave the same time. One written longer ago than this before it is looked at cannot
// change again unseen: any later write leaves a later time.
constexpr std::uint64_t settled_after_ns = 1'000'000'000;

// How the file looked, where that tells the next look whether it changed: none for a file written
// so lately that a write to come could leave the same look.
std::optional<os::FileInfo> settled_look(const Path& file) {
  const std::uint64_t now_ns = os::now_ms() * 1'000'000;
  auto looked = os::file_info(file);
  if (!looked || looked->modified_ns + settled_after_ns > now_ns) return std::nullopt;
  return *std::move(looked);
}

}  // namespace

std::shared_ptr<const InfoJson> read_info_again(const Perch& perch) {
  const Path file = perch.info_file();
  ParsedRecords& parsed = ParsedRecords::shared();
  // Looked at before it is read: a change between the two is seen at the next look.
  const std::optional<os::FileInfo> looked = settled_look(file);
  if (looked) {
    if (auto kept = parsed.find_unchanged(file, *looked)) return kept;
  }
  auto content = os::read_file_if_present(file);
  if (content && !*content) return nullptr;
  if (!content) {
    if (content.error().os_code != ENOTDIR) note_unreadable(file, damaged(file, content.error()));
    return nullptr;
  }
  std::string& text = **content;
  if (auto kept = parsed.find(file, text, looked)) return kept;
  auto info = parse_info(file, text);
  if (!info) return nullptr;
  auto record = std::make_shared<const InfoJson>(*std::move(info));
  parsed.keep(file, std::move(text), record, looked);
  return record;
}

std::optional<os::Pid> read_pid(const Perch& perch) { return read_raw_state(perch).pid(); }

std::optional<json::Word<Status>> read_status(const Perch& perch) {
  const auto status = read_raw_state(perch).status();
  return status ? std::optional(json::Word<Status>::of(*status)) : std::nullopt;
}

Result<> write_info(const Perch& perch, const InfoJson& info) {
  const auto lock = KIV_TRY(lock_perch_sentinel(perch));
  return write_info_unlocked(perch, info);
}

Result<os::FileLock> lock_perch_sentinel(const Perch& perch) {
  return os::FileLock::acquire(perch.info_lock());
}

Result<> write_info_unlocked(const Perch& perch, const InfoJson& info) {
  // What it held may be all that is known of the endpoint: only its owner may throw it away.
  if (auto present = load_info(perch); !present) {
    note_unreadable(perch.info_file(), present.error());
    return fail(present.error());
  }
  return os::atomic_write(perch.info_file(), json::write(info), {.durable = true});
}

Result<> mutate_info(const Perch& perch, const std::function<void(InfoJson&)>& change) {
  const auto lock = KIV_TRY(lock_perch_sentinel(perch));
  auto info = KIV_TRY(load_info(perch));
  if (!info) return fail(ErrorKind::not_found, "info.json absent");
  change(*info);
  return write_info_unlocked(perch, *info);
}

}  // namespace kiv::home
