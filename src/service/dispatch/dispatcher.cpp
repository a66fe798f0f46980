#include "service/dispatch/dispatcher.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/os/output.h"
#include "base/os/thread.h"
#include "base/os/waiting_threads.h"
#include "service/dispatch/schedule.h"
#include "service/dispatch/worker.h"

namespace kiv::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr os::Duration poll_interval = 100ms;
// With no stream listed nothing can fall due, and the watch tells of the next one.
constexpr os::Duration idle_interval = 1s;
constexpr os::Duration first_back_off = 100ms;
constexpr os::Duration longest_back_off = 5s;
// A worker that has served its stream waits this long for the next one, and keeps its connection
// for it; a few do.
constexpr os::Duration worker_linger = 10s;
constexpr std::size_t most_waiting_workers = 4;

// What the loop and its workers share.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(const std::string& socket_name, FamilyTable families)
      : socket_name_(socket_name), worker_(socket_name, std::move(families)) {}

  // Returns at the stop, or fails when the broker is lost.
  Result<> run(const os::StopFlag& stop);
  // Ends the workers that wait for a job.
  void close() { waiting_.close(); }

 private:
  using Listing = ipc::NetStreamsReply;

  Result<std::optional<Listing>> wait_for_news(ipc::BrokerClient& watch, os::FdRef stop,
                                               os::Duration longest) const;
  void start(const Job& job);
  void work(const Job& job, std::optional<ipc::BrokerClient>& held);
  void conclude(const Job& job, const WorkerReport& report, os::Duration elapsed);
  void retire(const Job& job, bool terminal) const;
  void log_event(const Job& job, std::optional<StreamFamily> family, std::string_view event,
                 std::string_view detail) const;

  const std::string socket_name_;
  const std::uint64_t generation_ = os::now_ms();
  Schedule schedule_{os::system_clock()};
  Worker worker_;
  std::optional<os::Waker> worker_freed_;  // Made before the first worker, and then left alone.
  // Workers whose thread waits for a job, so that a stream need not start one.
  os::WaitingThreads<Job> waiting_{most_waiting_workers, worker_linger};
};

// The watch has a connection of its own, since a call drops the events that it meets. An older
// broker refuses it, and is then only polled.
Result<> Dispatcher::run(const os::StopFlag& stop) {
  if (!worker_freed_) worker_freed_ = KIV_TRY(os::Waker::create());
  const os::FdRef stop_fd = KIV_TRY(stop.fd());
  ipc::BrokerClient lister = KIV_TRY(connect(socket_name_));
  ipc::BrokerClient watch = KIV_TRY(connect(socket_name_));
  KIV_TRY(watch.send(ipc::NetStreamsWatchReq{}));
  // Requests are taken in order: this meets the refusal, or returns once the watch stands.
  const bool watching = watch.net_streams().has_value();
  std::optional<Listing> told;
  // News can come after a listing asked for later, and must not bring back a stream that a worker
  // has served and retired since.
  std::uint64_t newest = 0;
  while (!stop.stopped()) {
    worker_freed_->clear();
    bool idle = false;
    if (!schedule_.breaker_open()) {
      const bool told_newer = told && told->number.value_or(0) > newest;
      const Listing listed = told_newer ? *std::move(told) : KIV_TRY(lister.net_streams());
      newest = std::max(newest, listed.number.value_or(0));
      for (const Job& job : schedule_.take_due(listed.streams)) start(job);
      idle = watching && listed.streams.empty();
    }
    told = KIV_TRY(wait_for_news(watch, stop_fd, idle ? idle_interval : poll_interval));
  }
  return {};
}

// One listing answers all the news that came together: the one that the latest news brought, when
// news alone woke the loop and brought one.
Result<std::optional<Dispatcher::Listing>> Dispatcher::wait_for_news(ipc::BrokerClient& watch,
                                                                     os::FdRef stop,
                                                                     os::Duration longest) const {
  std::optional<Listing> told;
  bool news_alone = true;
  do {
    auto news = watch.read_event_or({worker_freed_->fd(), stop}, longest);
    if (!news && news.error().kind != ErrorKind::timed_out) return fail(news.error());
    auto* envelope = news && *news ? std::get_if<ipc::Envelope>(&**news) : nullptr;
    auto changed = envelope && envelope->is<ipc::NetStreamsChanged>()
                       ? envelope->take<ipc::NetStreamsChanged>()
                       : fail("not news of a stream");
    if (changed && changed->streams) {
      told = Listing{*std::move(changed->streams), changed->number};
    } else {
      news_alone = false;
    }
  } while (watch.has_pending());
  return news_alone ? told : std::nullopt;
}

void Dispatcher::start(const Job& job) {
  Job given = job;
  if (waiting_.give(given)) return;
  const auto started = os::start_detached("dispatch-worker", [self = shared_from_this(), job] {
    std::optional<ipc::BrokerClient> held;
    std::optional<Job> next = job;
    do {
      self->work(*next, held);
    } while ((next = self->waiting_.next()));
  });
  if (!started) conclude(job, {DispatchOutcome::failed(started.error())}, {});
}

void Dispatcher::work(const Job& job, std::optional<ipc::BrokerClient>& held) {
  const os::Instant began = os::now();
  const WorkerReport report = worker_.run(
      job.stream,
      [&] {
        schedule_.exempt(job);
        worker_freed_->wake();
      },
      held);
  conclude(job, report, os::now() - began);
}

void Dispatcher::conclude(const Job& job, const WorkerReport& report, os::Duration elapsed) {
  if (!report.outcome.is_served()) {
    const std::string outcome = report.outcome.text();
    os::report("DISPATCH:{}:{}", job.stream.stream_id, outcome);
    log_event(job, report.family, "worker-outcome",
              fmt::format("{} elapsed_ms={} endpoint={}", outcome, os::to_ms(elapsed),
                          report.endpoint.value_or("-")));
  }
  const Schedule::Verdict verdict = schedule_.settle(job, report);
  worker_freed_->wake();
  if (verdict.breaker_window) {
    log_event(job, std::nullopt, "breaker-trip",
              fmt::format("window_ms={}", os::to_ms(*verdict.breaker_window)));
  }
  if (!report.retired && (report.outcome.is_served() || verdict.given_up)) {
    retire(job, /*terminal=*/verdict.given_up);
  }
  if (verdict.given_up && report.family == StreamFamily::registry &&
      report.outcome.kind == DispatchOutcome::Kind::failed) {
    log_event(job, report.family, "oneway-strike-retire",
              fmt::format("budget={} row retired terminal; next advertisement round recovers",
                          Schedule::attempt_budget));
  }
}

// On a new connection, for the worker's may be what failed.
void Dispatcher::retire(const Job& job, bool terminal) const {
  if (auto broker = connect(socket_name_)) {
    std::ignore = broker->net_stream_retire_with(job.stream.stream_id, terminal);
  }
}

void Dispatcher::log_event(const Job& job, std::optional<StreamFamily> family,
                           std::string_view event, std::string_view detail) const {
  os::report("DISPATCH_EV: gen={} stream={} family={} attempt={} conn={} event={} detail={}",
             generation_, job.stream.stream_id, family_name(family), job.attempt,
             job.stream.conn_id, event, detail);
}

}  // namespace

void run_dispatch_loop(const std::string& socket_name, FamilyTable families,
                       const os::StopFlag& stop) {
  const auto dispatcher = std::make_shared<Dispatcher>(socket_name, std::move(families));
  os::Duration back_off{};
  do {
    const os::Instant began = os::now();
    const auto ended = dispatcher->run(stop);
    if (ended) break;
    os::report("DISPATCH_LOOP_FAIL: {}", ended.error());
    if (os::now() - began > longest_back_off) back_off = {};
    back_off = std::clamp(2 * back_off, first_back_off, longest_back_off);
  } while (stop.sleep(back_off));
  dispatcher->close();
}

}  // namespace kiv::dispatch
