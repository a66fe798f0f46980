/*
 * Builds the notice that tells a user their running client is affected by policies. The policies
 * that apply are kept by set_policies, and poll does the rest: it collects a finished version
 * query, starts a new one when the executable has changed, and composes a text when something is
 * new. The query runs on a detached thread that shares nothing with the object but a channel, so
 * the other members need no lock.
 */
#include "app/attach/advisory.h"

#include <utility>

#include "base/os/file.h"
#include "base/os/thread.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/adapter/bounded_command.h"

namespace kiv::attach {

using namespace std::chrono_literals;
using peer::attach_client_version;

std::optional<std::string> installed_attach_version(const Path& exe) {
  if (!text::is_valid_utf8(exe.native())) return std::nullopt;
  const auto ran =
      adapter::run_bounded_command("{exe} --version", {{"exe", exe.string()}}, {.budget = 2s});
  if (!ran || !ran->success()) return std::nullopt;
  const auto words = text::split_whitespace(ran->out);
  // Exactly two words must come back: "kiv 1.9.0" passes, while "kiv 1.0.0 more" has three and is
  // refused.
  if (words.size() != 2 || words[0] != "kiv" || !attach_client_version(words[1])) {
    return std::nullopt;
  }
  return std::string(words[1]);
}

ClientAdvisory::ClientAdvisory(peer::AttachClientIdentity identity, std::optional<Path> exe,
                               peer::AttachIntent role, const os::Clock& clock)
    : identity_(std::move(identity)), exe_(std::move(exe)), role_(role), clock_(clock) {}

// Setting dirty_ and making the check due at once means that the next poll asks the executable
// again even if its file time is unchanged. Forgetting the notice when nothing applies lets the
// same text be given again if a policy returns.
void ClientAdvisory::set_policies(std::vector<peer::AttachClientPolicy> policies) {
  std::erase_if(policies, [&](const auto& policy) { return !policy.affects(identity_, role_); });
  affecting_ = std::move(policies);
  if (affecting_.empty()) notice_.reset();
  dirty_ = true;
  next_check_ = clock_.instant();
}

std::optional<std::string> ClientAdvisory::poll() {
  if (affecting_.empty()) return std::nullopt;
  collect_version();
  if (!worker_ && clock_.instant() >= next_check_) check_executable();
  // The order matters: while a query runs, the exchange is not reached, so dirty_ survives until
  // the answer is in.
  if (worker_ || !std::exchange(dirty_, false)) return std::nullopt;

  std::string notice = compose_notice();
  if (notice == notice_) return std::nullopt;
  return notice_ = std::move(notice);
}

os::Deadline ClientAdvisory::next_poll() const {
  if (affecting_.empty()) return os::Deadline::never();
  return worker_ ? clock_.instant() + 40ms : next_check_;
}

void ClientAdvisory::collect_version() {
  if (!worker_) return;
  // The outer optional says whether an answer has arrived, the inner one whether it holds a
  // version.
  auto version = worker_->receive(0s);
  if (!version) return;
  installed_ = *std::move(version);
  worker_.reset();
  dirty_ = true;
}

void ClientAdvisory::check_executable() {
  next_check_ = clock_.instant() + 5s;
  if (!exe_) return;
  const auto info = os::file_info(*exe_);
  const auto modified_ns = info ? std::optional(info->modified_ns) : std::nullopt;
  // The new time is stored even when the check ends here. A missing file counts as a change only
  // once, since none then equals none.
  if (std::exchange(exe_modified_ns_, modified_ns) == modified_ns && !dirty_) return;

  worker_ = std::make_shared<Worker>(1);
  // The thread holds its own reference to the channel and its own copy of the path, so it may
  // outlive this object.
  const auto ask = [worker = worker_, exe = *exe_] {
    worker->offer(installed_attach_version(exe));
  };
  // Without a thread, the empty answer is put in here; otherwise worker_ would stay set and poll
  // would stay silent.
  if (!os::start_detached("client-version", ask)) worker_->offer(std::nullopt);
}

std::string ClientAdvisory::compose_notice() const {
  const auto installed = attach_client_version(installed_.value_or(""));
  bool sufficient = true;
  std::vector<std::string> reasons;
  for (const peer::AttachClientPolicy& policy : affecting_) {
    reasons.push_back(fmt::format("{} (fixed in {})", policy.reason, policy.minimum_version));
    // One installed client has to meet all the minimums: 1.9.0 satisfies 1.2.0 but not 1.10.0, so
    // the two together still ask for an update.
    sufficient &= installed >= attach_client_version(policy.minimum_version);
  }
  return fmt::format(
      "ATTACH_CLIENT_STALE: running rc {}: {}. {} The endpoint can keep running.",
      identity_.version, text::join(reasons, "; "),
      sufficient ? "A sufficient client is installed on this node; detach and reopen this client."
                 : "Update the client on this node, then detach and reopen it.");
}

}  // namespace kiv::attach
