#include "app/attach/input_paths.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "base/os/thread.h"
#include "core/mail/quoted_paths.h"
#include "link/ipc/socket_names.h"
#include "service/web/local_url.h"
#include "service/web/serve_control.h"
#include "service/web/served_names.h"

namespace kiv::attach {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kept_paths = 64;
constexpr std::size_t longest_line = 64 * 1024;
constexpr os::Duration call_bound = 1s;

struct Work {
  Home home;
  peer::InputPathRequest request;
  std::string audience;
  std::shared_ptr<InputPathReplies> replies;
  os::Deadline deadline;
};

void hand_back(const Work& work, peer::InputPathReply reply) {
  if (work.replies->replies.offer(std::move(reply)) != os::Sent::accepted) return;
  std::ignore = os::write_all(work.replies->wake.writer, "!");
}

peer::InputPathOutcome outcome_of(const Home& home, const Result<web::ServeResult>& answer,
                                  bool& timed_out) {
  using O = peer::InputPathOutcome;
  if (!answer) {
    timed_out = answer.error().kind == ErrorKind::timed_out;
    return O::Unanswered{fmt::format("INPUT_PATH_OWNER_UNANSWERED: {}", answer.error())};
  }
  if (const auto* entry = std::get_if<web::ServeResult::Entry>(&*answer)) {
    const auto here = web::node_and_port(home);
    if (!here) return O::Unanswered{here.error().text};
    const std::uint64_t start = entry->entry.registered_at_ms;
    const std::uint64_t expires =
        start > std::numeric_limits<std::uint64_t>::max() - peer::input_reference_ttl_ms
            ? std::numeric_limits<std::uint64_t>::max()
            : start + peer::input_reference_ttl_ms;
    return O::Registered{web::entry_url(here->node, here->port, entry->entry), expires};
  }
  if (std::holds_alternative<web::ServeResult::Missing>(*answer)) return O::Missing{};
  if (const auto* refused = std::get_if<web::ServeResult::Refused>(&*answer)) {
    return O::Declined{refused->error};
  }
  return O::Declined{"INPUT_PATH_UNEXPECTED_REPLY"};
}

bool is_final_byte(char c) { return c >= 0x40 && c <= 0x7e; }

// Escape sequences (bracketed-paste markers among them) and other control characters taken out;
// line breaks and tabs stay.
std::string without_controls(std::string_view keys, std::string& pending) {
  const std::string text = std::exchange(pending, {}) + std::string(keys);
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c != '\x1b') {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7f) kept += c;
      if (c == '\r' || c == '\n' || c == '\t') kept += c;
      if (byte == 0x7f || byte == 0x08) {
        if (!kept.empty()) kept.pop_back();
      }
      ++at;
      continue;
    }
    // ESC [ parameters final (CSI), ESC O x (SS3), or ESC and one character.
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
      ++end;
      while (end < text.size() && !is_final_byte(text[end])) ++end;
    } else if (end < text.size() && text[end] == 'O') {
      ++end;
    }
    if (end >= text.size()) {
      pending = text.substr(at);  // Cut short by the read; finished by the next.
      break;
    }
    at = end + 1;
  }
  return kept;
}

// One registration, as the worker makes it. Gives whether the daemon ran out of time.
std::pair<peer::InputPathReply, bool> register_input_paths(const Home& home,
                                                           const peer::InputPathRequest& request,
                                                           const std::string& audience,
                                                           os::Deadline deadline) {
  const std::string socket = ipc::seed_socket_name(home);
  peer::InputPathReply reply{request.receipt_id};
  bool timed_out = false;
  for (const std::string& path : request.paths) {
    const auto left = deadline.remaining();
    if (timed_out || left <= os::Duration::zero()) {
      reply.results.push_back(
          {path, peer::InputPathOutcome::Declined{"INPUT_PATH_OWNER_UNANSWERED"}});
      continue;
    }
    const auto answer = web::call(
        socket,
        web::ServeRequest{
            web::ServeRequest::AddInputReference{.path = path,
                                                 .receipt_id = request.receipt_id,
                                                 .audience = audience,
                                                 .received_at_ms = request.received_at_ms}},
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(left, call_bound)));
    reply.results.push_back({path, outcome_of(home, answer, timed_out)});
  }
  return {std::move(reply), timed_out};
}

struct Worker {
  os::Channel<Work> queue{8};
  bool started = false;

  void run() {
    while (true) {
      auto work = queue.receive();
      if (!work) return;
      auto [reply, timed_out] =
          register_input_paths(work->home, work->request, work->audience, work->deadline);
      hand_back(*work, std::move(reply));
      if (!timed_out) continue;
      // The daemon does not answer: whatever waits is answered at once, and so is all after it.
      queue.close();
      while (auto waiting = queue.receive(0s)) {
        hand_back(*waiting, decline_input_paths(waiting->request, "INPUT_PATH_OWNER_UNANSWERED"));
      }
      return;
    }
  }
};

Worker& worker() {
  static Worker& instance = *new Worker;
  static std::once_flag started;
  std::call_once(started, [] {
    instance.started = os::start_detached("input-paths", [] { instance.run(); }).has_value();
    if (!instance.started) instance.queue.close();
  });
  return instance;
}

}  // namespace

peer::InputPathReply decline_input_paths(const peer::InputPathRequest& request,
                                         std::string_view reason) {
  peer::InputPathReply reply{request.receipt_id};
  for (const std::string& path : request.paths) {
    if (reply.results.size() == peer::max_input_paths) break;
    reply.results.push_back({path, peer::InputPathOutcome::Declined{std::string(reason)}});
  }
  return reply;
}

void TypedPaths::forwarded(std::string_view keys) {
  for (const char c : without_controls(keys, pending_)) {
    if (c == '\r' || c == '\n') {
      end_line();
    } else if (line_.size() < longest_line) {
      line_ += c;
    }
  }
}

void TypedPaths::end_line() {
  for (std::string& path : mail::quoted_path_candidates(line_, peer::max_input_paths)) {
    paths_.push_back(std::move(path));
  }
  while (paths_.size() > kept_paths) paths_.pop_front();
  line_.clear();
}

bool TypedPaths::was_typed(std::string_view path) const {
  if (std::ranges::find(paths_, path) != paths_.end()) return true;
  const auto current = mail::quoted_path_candidates(line_, peer::max_input_paths);
  return std::ranges::find(current, path) != current.end();
}

Result<std::shared_ptr<InputPathReplies>> InputPathReplies::make() {
  auto replies = std::make_shared<InputPathReplies>();
  replies->wake = KIV_TRY(os::make_pipe());
  KIV_TRY(os::set_nonblocking(replies->wake.reader));
  KIV_TRY(os::set_nonblocking(replies->wake.writer));
  return replies;
}

Offered offer_input_paths(const Home& home, peer::InputPathRequest request, std::string audience,
                          std::shared_ptr<InputPathReplies> replies, os::Deadline deadline) {
  Worker& shared = worker();
  switch (shared.queue.offer(
      Work{home, std::move(request), std::move(audience), std::move(replies), deadline})) {
    case os::Sent::accepted: return Offered::queued;
    case os::Sent::full: return Offered::busy;
    case os::Sent::closed: return Offered::gone;
  }
  return Offered::gone;
}

}  // namespace kiv::attach
