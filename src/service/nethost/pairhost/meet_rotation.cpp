#include "service/nethost/pairhost/meet_rotation.h"

#include <utility>

#include "base/json/json.h"
#include "base/os/output.h"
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
                                                const transport::BindOptions& options,
                                                const transport::NodeAddr& answer) {
    auto listener =
        std::make_unique<Listener>(KIV_TRY(pairing::bind_rendezvous(subnet, step, options)));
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

void MeetRotation::advance(std::uint64_t step) {
  previous_ = std::exchange(current_, {});
  const trust::SubnetStore served = trust::load_serving_subnets(home_);
  for (const trust::SubnetRecord& subnet : served.subnets) {
    if (auto listener = Listener::open(subnet.name, step, options_, endpoint_.addr())) {
      current_.push_back(*std::move(listener));
    } else {
      os::report("PAIR_MEET_BIND_FAIL:{}: {}", subnet.name, listener.error());
    }
  }
}

void MeetRotation::rotate_until_stopped() {
  do {
    advance(pairing::step_of(ceremony_now_secs()));
  } while (stop_.sleep(std::chrono::seconds(step_secs - ceremony_now_secs() % step_secs)));
}

}  // namespace kiv::nethost
