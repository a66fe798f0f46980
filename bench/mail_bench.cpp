// The cost of a message on its way to a perch: its event text, and the spool looking for mail as
// delivered rows pile up. Each should grow with its own input alone.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "base/text/split.h"
#include "core/home/perch.h"
#include "core/home/spool.h"
#include "core/home/spool_schema.h"
#include "core/protocol/chunk.h"
#include "core/protocol/event.h"
#include "core/protocol/event_escape.h"

namespace {

using namespace kiv;
using os::testing::must;

constexpr std::size_t line_limit = 4096;

double ms_since(os::Instant start) {
  return std::chrono::duration<double, std::milli>(os::now() - start).count();
}

template <class Step>
double best_ms(int runs, Step step) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    const os::Instant start = os::now();
    step();
    best = std::min(best, ms_since(start));
  }
  return best;
}

// Every kind of byte that the escapes rewrite, among plain text and multi-byte characters.
std::string body_of(std::size_t bytes) {
  const std::string piece = "fish & <chips>\r\n\"quoted\" 日本 😀 " + std::string(64, 'x');
  std::string body = text::repeat(piece, bytes / piece.size() + 1);
  body.resize(bytes / piece.size() * piece.size());
  return body;
}

void event_text() {
  os::println("{:>8} {:>12} {:>12} {:>12} {:>8}", "body", "escape ms", "compose ms", "chunk ms",
              "parts");
  for (const std::size_t mib : {1, 4, 16}) {
    const std::string body = body_of(mib << 20);
    std::string event;
    std::size_t parts = 0;
    const double escape = best_ms(3, [&] { (void)protocol::event_body_escape(body); });
    const double compose = best_ms(3, [&] { event = protocol::compose_msg_event("alice", body); });
    const double chunk =
        best_ms(3, [&] { parts = protocol::chunk_if_oversized(event, line_limit).size(); });
    os::println("{:>5} MiB {:>12.1f} {:>12.1f} {:>12.1f} {:>8}", mib, escape, compose, chunk,
                parts);
  }
}

// Puts `count` messages in the spool and marks them delivered, in one transaction.
void pile_up(const home::Perch& perch, int count) {
  auto spool = must(home::open_spool(perch));
  must(spool.transaction([&]() -> Result<> {
    for (int n = 0; n < count; ++n) {
      KIV_TRY(spool.execute(
          "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'old', 0, 1)"));
    }
    return {};
  }));
}

void spool_lookups() {
  os::println("\n{:>10} {:>14} {:>14}", "delivered", "count ms", "peek ms");
  const os::testing::TempDir dir;
  const home::Perch perch = home::Perch::listed(dir / "bob");
  must(home::spool_message(perch, "alice", "waiting"));
  int delivered = 0;
  for (const int target : {0, 10'000, 100'000, 1'000'000}) {
    pile_up(perch, target - delivered);
    delivered = target;
    const double count = best_ms(20, [&] { must(home::pending_count(perch)); });
    const double peek = best_ms(20, [&] { must(home::peek_all(perch)); });
    os::println("{:>10} {:>14.2f} {:>14.2f}", delivered, count, peek);
  }
}

}  // namespace

int main() {
  event_text();
  spool_lookups();
}
