#include "link/terminal/drain.h"

#include <array>
#include <atomic>

#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "link/terminal/dsr_splitter.h"
#include "link/terminal/pty_master.h"

namespace kiv::terminal {

struct Drain::Progress {
  std::atomic<std::uint64_t> bytes_forwarded = 0;
  std::atomic<bool> stop_asked = false;
  os::StopFlag ended;
};

Result<Drain> Drain::spawn(std::shared_ptr<PtyMaster> master, OutputCallback output,
                           CursorSource cursor) {
  const Drain drain(std::make_shared<Progress>());
  KIV_TRY(os::start_detached("pty-drain",
                             [drain, master = std::move(master), output = std::move(output),
                              cursor = std::move(cursor)]() mutable {
                               drain.run(*master, std::move(output), std::move(cursor));
                               drain.progress_->ended.stop();
                             }));
  return drain;
}

void Drain::run(PtyMaster& master, OutputCallback output, CursorSource cursor) const {
  const auto forward = [&](std::string_view chunk) {
    output(chunk);
    progress_->bytes_forwarded += chunk.size();
  };
  const auto answer = [&] {
    const CursorPosition at = cursor ? cursor() : CursorPosition{};
    master.reply(fmt::format("\x1b[{};{}R", at.row, at.col));
  };
  DsrSplitter splitter(forward, answer);

  std::array<char, 8192> buffer;
  while (!progress_->stop_asked) {
    const std::size_t count = master.read_output(buffer);
    if (count == 0) break;
    splitter.feed({buffer.data(), count});
  }
  splitter.finish();
}

std::uint64_t Drain::bytes_forwarded() const { return progress_->bytes_forwarded; }

bool Drain::wait_ended(os::Deadline deadline) const { return !progress_->ended.sleep(deadline); }

void Drain::stop() const { progress_->stop_asked = true; }

}  // namespace kiv::terminal
