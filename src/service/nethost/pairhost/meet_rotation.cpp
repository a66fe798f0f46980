#include "service/nethost/pairhost/meet_rotation.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/json/json.h"
#include "base/os/folder_watch.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/resident_code.h"
#include "base/os/thread.h"
#include "core/trust/attachment.h"
#include "link/pairing/ceremony_clock.h"
#include "link/pairing/meet.h"
#include "link/pairing/totp.h"

namespace kiv::nethost {

using namespace std::chrono_literals;
using pairing::ceremony_now_secs;
using pairing::step_secs;

class MeetRotation::Listener {
 public:
  static Result<std::unique_ptr<Listener>> open(const SubnetName& subnet, std::uint64_t step,
                                                const pairing::RendezvousToken& token,
                                                const transport::BindOptions& options,
                                                const transport::NodeAddr& answer) {
    auto listener = std::make_unique<Listener>(KIV_TRY(pairing::bind_rendezvous(token, options)));
    listener->thread_ = KIV_TRY(os::Thread::start(
        "pair-meet", [=, that = listener.get()] { that->serve(subnet, step, answer); }));
    return listener;
  }

  explicit Listener(pairing::RendezvousListener rendezvous) : rendezvous_(std::move(rendezvous)) {}

  ~Listener() {
    stop_.stop();
    rendezvous_.close();
  }

 private:
  void serve(const SubnetName& subnet, std::uint64_t step,
             const transport::NodeAddr& answer) const {
    const transport::NodeAddr own = rendezvous_.addr();
    os::report("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, own.id, json::write(own));
    while (!stop_.stopped()) {
      if (const auto served = rendezvous_.serve_once(answer)) {
        os::report("PAIR_MEET_ANSWERED:{} step={}", subnet, step);
      } else if (!stop_.stopped()) {
        os::report("PAIR_MEET_SERVE_ERR:{}: {}", subnet, served.error());
        stop_.sleep(200ms);
      }
    }
  }

  const pairing::RendezvousListener rendezvous_;
  os::StopFlag stop_;
  os::Thread thread_;
};

MeetRotation::MeetRotation(Home home, const transport::NetEndpoint& endpoint,
                           transport::BindOptions options)
    : home_(std::move(home)), endpoint_(endpoint), options_(std::move(options)) {}

MeetRotation::~MeetRotation() { stop_.stop(); }

Result<> MeetRotation::spawn() {
  thread_ = KIV_TRY(os::Thread::start("pair-rotate", [this] { rotate_until_stopped(); }));
  return {};
}

Result<pairing::RendezvousToken> MeetRotation::coded_token(const SubnetName& subnet,
                                                           std::uint64_t step,
                                                           const std::string& code) {
  std::erase_if(coded_, [&](const auto& kept) { return std::get<1>(kept.first) < step; });
  auto key = std::tuple(subnet.str(), step, code);
  if (const auto kept = coded_.find(key); kept != coded_.end()) return kept->second;
  const auto token = KIV_TRY(pairing::coded_rendezvous_token(subnet, step, code));
  return coded_.emplace(std::move(key), token).first->second;
}

// The name's listener is for the local network alone. With a wide-area lookup, each code of the
// subnet has one there too, which a joiner finds only with that code: a member's codes change by
// themselves, so a join read off an authenticator app finds one with nothing run on the member.
std::vector<MeetRotation::Wanted> MeetRotation::wanted_at(std::uint64_t step) {
  std::vector<Wanted> wanted;
  for (const trust::SubnetRecord& subnet : trust::load_serving_subnets(home_).subnets) {
    wanted.push_back({subnet.name, pairing::rendezvous_token(subnet.name, step)});
    if (options_.lookup_servers.empty()) continue;
    for (const auto& seed : {subnet.seed_bytes(), subnet.admin_seed_bytes()}) {
      if (!seed) continue;
      const std::string code = pairing::code_at_step(*seed, step);
      const auto token = coded_token(subnet.name, step, code);
      if (token) {
        wanted.push_back({subnet.name, *token, true});
      } else {
        os::report("PAIR_MEET_BIND_FAIL:{}: {}", subnet.name, token.error());
      }
    }
  }
  return wanted;
}

void MeetRotation::open_missing(std::uint64_t step) {
  for (Wanted& wanted : wanted_at(step)) {
    if (std::ranges::find(current_, wanted.token, &Listening::token) != current_.end()) continue;
    transport::BindOptions options = options_;
    if (wanted.wide_area) {
      options.disable_mdns = true;
    } else {
      options.lookup_servers.clear();
    }
    auto listener = Listener::open(wanted.subnet, step, wanted.token, options, endpoint_.addr());
    if (listener) {
      current_.push_back({wanted.token, *std::move(listener)});
    } else {
      os::report("PAIR_MEET_BIND_FAIL:{}: {}", wanted.subnet, listener.error());
    }
  }
}

void MeetRotation::advance(std::uint64_t step) {
  previous_ = std::exchange(current_, {});
  open_missing(step);
}

void MeetRotation::catch_up(std::uint64_t step) { open_missing(step); }

namespace {

// The names in the identity folder whose change may change what the rotation serves. Each is
// replaced whole, under a name of its own first, so that a watch of the folder's entries tells of
// it: the writes to its other files, as each report of a session's turn makes, go untold.
struct ServedFiles {
  explicit ServedFiles(const Home& home)
      : subnets(home.subnet_file().filename()),
        attachments(trust::AttachmentStore::file(home).path.filename()) {}

  bool touched_by(const os::FolderWatch::Change& change) const {
    return change.folder_gone || change.name == subnets || change.name == attachments;
  }

  std::string subnets;
  std::string attachments;
};

}  // namespace

std::uint64_t secs_until_after(std::uint64_t step, std::uint64_t now_secs) {
  const std::uint64_t next = (step + 1) * step_secs;
  return now_secs >= next ? 0 : std::min(next - now_secs, step_secs);
}

void MeetRotation::rotate_until_stopped() {
  auto watch = os::FolderWatch::open();
  if (watch) {
    if (const auto added = watch->add_entries(home_.identity_dir()); !added) {
      watch = fail(added.error());
    }
  }
  if (!watch)
    os::report("PAIR_MEET_WATCH_FAIL: {} — new subnets wait for the next step", watch.error());
  const auto stopped = stop_.fd();
  const ServedFiles served(home_);
  std::uint64_t step = pairing::step_of(ceremony_now_secs());
  advance(step);
  bool bound = true;
  while (!stop_.stopped()) {
    // Counted from the step that is served, not from the clock: deriving and binding can take
    // seconds, and a step that began meanwhile must be opened at once, not a step later.
    const os::Deadline boundary(std::chrono::seconds(secs_until_after(step, ceremony_now_secs())));
    if (std::exchange(bound, false)) {
      os::release_stack_below();  // What binding the listeners grew, it gives back until the next.
      // Binding maps the code of the handshake's keys and certificates, which nothing else at
      // rest runs: it goes now, not at the next release of the process's code. A wake for a file
      // that the rotation does not serve bound nothing: letting go then would only have every
      // thread of the process fault its code in again, as each session's turn would, twice.
      std::ignore = os::let_go_of_code();
    }
    const auto ready = os::first_readable(
        {stopped ? *stopped : os::FdRef(-1), watch ? watch->fd() : os::FdRef(-1)}, boundary);
    if (stop_.stopped()) return;
    const std::uint64_t now_step = pairing::step_of(ceremony_now_secs());
    if (ready == 1) {
      // A wake for files that the rotation does not serve changes nothing, unless its step has
      // ended meanwhile: sessions that take turns write there all the time, and would otherwise
      // keep the next step from being opened.
      const auto changes = watch->take();
      if (now_step == step && changes && std::ranges::none_of(*changes, [&](const auto& change) {
            return served.touched_by(change);
          })) {
        continue;
      }
    }
    bound = true;
    if (now_step == step) {
      catch_up(step);
    } else {
      advance(step = now_step);
    }
  }
}

}  // namespace kiv::nethost
