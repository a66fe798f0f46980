#include "service/broker/idle_reports.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <tuple>
#include <utility>

#include "base/os/file.h"
#include "base/os/poll.h"
#include "core/home/markers.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

// How often the idle marker is looked at where its folder cannot be watched.
constexpr auto blind_look = 5ms;
// How long an idle marker found empty is given to say when its report was made.
constexpr auto unsaid_wait = 50ms;

}  // namespace

IdleReports::IdleReports(const home::Perch& perch, Made made)
    : perch_(perch), marker_(perch.idle_file()), name_(marker_.filename()) {
  if (Result<os::FolderWatch> opened = os::FolderWatch::open();
      opened && opened->add(perch.dir())) {
    watch_ = *std::move(opened);
  }
  if (made == Made::after_now) answering();
  written_ = written();
}

void IdleReports::answering() {
  made_from_ = os::since_boot();
  if (watch_ && !watch_->take()) watch_.reset();
  written_ = written();
  seen_ = false;
}

bool IdleReports::await(os::Deadline until) {
  while (!reported()) {
    if (until.passed()) return false;
    if (!watch_) {
      os::sleep_for(std::min<os::Duration>(blind_look, until.remaining()));
      continue;
    }
    pollfd watched{.fd = watch_->fd().get(), .events = POLLIN, .revents = 0};
    std::ignore = os::poll(std::span(&watched, 1), until);
  }
  return true;
}

std::optional<std::uint64_t> IdleReports::written() const {
  const Result<os::FileInfo> info = os::file_info(marker_);
  return info ? std::optional(info->modified_ns) : std::nullopt;
}

// A watch that lost changes is given up for the marker's time, which tells of them too.
bool IdleReports::reported() {
  if (watch_) {
    if (const auto changes = watch_->take()) {
      if (std::ranges::any_of(*changes, [&](const os::FolderWatch::Change& change) {
            return change.name == name_;
          })) {
        seen_ = seen_ || answers();
      }
      return seen_ && os::exists(marker_);
    }
    watch_.reset();
  }
  const std::optional<std::uint64_t> now = written();
  if (now && now != written_ && !seen_) {
    seen_ = answers();
    written_ = now;
  }
  return now && seen_;
}

// Whether the marker that is there was made by a report that counts: one whose process was made
// in the tick of `made_from_` or later, and began its own code no earlier than `made_from_`
// where it says when. One found empty is being written, and is given a moment to say when its
// report was made; one that says nothing still, made otherwise, or something other than that,
// counts, as every report did before they said so.
bool IdleReports::answers() const {
  if (!made_from_) return os::exists(marker_);
  home::IdleReportMade made = home::idle_report_made_at(perch_);
  for (const os::Deadline until = unsaid_wait; made.being_written && !until.passed();) {
    os::sleep_for(blind_look);
    made = home::idle_report_made_at(perch_);
  }
  if (!made.there) return false;
  if (!made.made) return true;
  if (made.made->ticks < made_from_->ticks) return false;
  return !made.made->began_ns || *made.made->began_ns >= made_from_->ns;
}

}  // namespace kiv::broker
