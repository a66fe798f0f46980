#include "core/mail/io_log.h"

#include <algorithm>

#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/file_lock.h"
#include "base/text/number.h"
#include "base/text/trim.h"
#include "core/home/tuning.h"
#include "core/mail/io_log_tally.h"
#include "core/mail/line_file.h"

namespace kiv::mail {

const json::Shape<IoLogRow>& shape_of(json::For<IoLogRow>) {
  static const json::Shape<IoLogRow> shape{
      json::required("at_ms", &IoLogRow::at_ms),
      json::required("kind", &IoLogRow::kind),
      json::required("payload", &IoLogRow::payload),
      json::omittable("truncated", &IoLogRow::truncated),
      json::optional("digest_seq", &IoLogRow::digest_seq),
      json::optional("peer", &IoLogRow::peer),
      json::optional("msg_id", &IoLogRow::msg_id),
      json::omittable("mid", &IoLogRow::mid),
  };
  return shape;
}

namespace iolog {
namespace {

constexpr std::size_t most_lines = 1250;
constexpr std::size_t lines_after_trim = 1000;
constexpr std::uint64_t tail_bytes = 262'144;

Path log_file(const home::Perch& perch) { return perch.dir() / "io-events.log"; }
// A file of its own, since a trim replaces the log.
Path lock_file(const home::Perch& perch) { return perch.dir() / ".io-events.lock"; }

struct NumberedLine {
  std::uint64_t seq;
  std::string_view json;
};

std::optional<NumberedLine> split_line(std::string_view line) {
  const auto halves = text::split_once(line, "\t");
  if (!halves) return std::nullopt;
  const auto seq = text::parse_unsigned(text::trim(halves->before));
  if (!seq) return std::nullopt;
  return NumberedLine{*seq, halves->after};
}

std::string compose_line(const NumberedLine& line) {
  return fmt::format("{}\t{}\n", line.seq, line.json);
}

std::vector<NumberedLine> numbered_lines(std::string_view content) {
  std::vector<NumberedLine> numbered;
  for (const std::string_view line : raw_lines(content)) {
    if (const auto parts = split_line(line)) numbered.push_back(*parts);
  }
  return numbered;
}

std::uint64_t largest_seq(const std::vector<NumberedLine>& lines) {
  return lines.empty() ? 0 : std::ranges::max(lines, {}, &NumberedLine::seq).seq;
}

Result<std::uint64_t> take_seq(Tally& tally) {
  if (tally.last_seq == UINT64_MAX) return fail("io-events sequence exhausted");
  return ++tally.last_seq;
}

// Replaces the log with these lines, numbered on from `last_seq`.
Result<Tally> renumber(const Path& log, text::Pieces lines, std::uint64_t last_seq) {
  if (lines.size() > most_lines) lines.erase(lines.begin(), lines.end() - lines_after_trim);
  Tally tally{.lines = lines.size(), .last_seq = last_seq};
  std::string content;
  for (const std::string_view line : lines) {
    if (const auto parts = split_line(line)) {
      content += compose_line({KIV_TRY(take_seq(tally)), parts->json});
    } else {
      content.append(line).push_back('\n');
    }
  }
  KIV_TRY(os::atomic_write(log, content));
  return tally;
}

// Reads the whole log, and leaves it in order.
Result<Tally> scan(const Path& log) {
  const std::string content = KIV_TRY(os::read_file_if_present(log)).value_or("");
  const auto numbered = numbered_lines(content);
  const bool in_order = std::ranges::adjacent_find(numbered, std::ranges::greater_equal(),
                                                   &NumberedLine::seq) == numbered.end();
  if (!in_order) return renumber(log, raw_lines(content), largest_seq(numbered));
  return Tally{.lines = raw_lines(content).size(), .last_seq = largest_seq(numbered)};
}

// The lines that begin in the last bytes of the log; all of them when it is no longer than that.
Result<std::string> read_tail(os::FdRef log, std::uint64_t size, std::uint64_t bytes) {
  if (size <= bytes) return os::read_from(log, 0);
  std::string tail = KIV_TRY(os::read_from(log, size - bytes));
  const std::size_t end_of_cut_line = tail.find('\n');
  tail.erase(0, end_of_cut_line == std::string::npos ? tail.size() : end_of_cut_line + 1);
  return tail;
}

// The shortest tail, of ever longer ones, that is `enough`; or else the whole log.
Result<std::string> read_back(const Path& log, auto enough) {
  const os::Fd file = KIV_TRY(os::open_file(log));
  const std::uint64_t size = KIV_TRY(os::file_info(file)).size;
  for (std::uint64_t bytes = tail_bytes;; bytes *= 4) {
    std::string tail = KIV_TRY(read_tail(file, size, bytes));
    if (size <= bytes || enough(tail)) return tail;
  }
}

// A text that holds every line numbered above `after`, and the largest number.
Result<std::string> read_from_cursor(const home::Perch& perch, std::uint64_t after) {
  const Path log = log_file(perch);
  if (!os::exists(log)) return "";
  // Read without it once another process has held it too long: lines are appended whole.
  const auto lock = home::lock_patiently(lock_file(perch), {.shared = true});
  if (!recall_tally(log)) return os::read_file(log);
  return read_back(log, [&](std::string_view tail) {
    const auto lines = numbered_lines(tail);
    return !lines.empty() && lines.front().seq <= after;
  });
}

}  // namespace

Result<std::uint64_t> append_at(const home::Perch& perch, const IoLogRow& row) {
  const std::string json = json::write(row);
  const Path log = log_file(perch);
  const auto lock =
      home::lock_patiently(lock_file(perch), {.create_parents = true, .keep_open = true});
  if (!lock) return fail(lock.error().kind, "{}: the event is left out", lock.error().text);

  auto remembered = recall_tally(log);
  Tally tally = remembered ? remembered->tally : KIV_TRY(scan(log));
  const std::uint64_t seq = KIV_TRY(take_seq(tally));
  // Where this process appended last, and nobody since, the log is still open.
  std::shared_ptr<OpenLog> open = remembered ? std::move(remembered->open) : nullptr;
  if (!open) {
    open = std::make_shared<OpenLog>();
    open->log = KIV_TRY(os::open_file(log, O_RDWR | O_CREAT | O_APPEND));
  }
  // A tally is remembered of the log as an append left it, so one recalled says that it ends with
  // a whole line.
  const std::string line = compose_line({seq, json});
  KIV_TRY(remembered ? os::write_all(open->log, line) : append_lines(open->log, line));
  // When the trim fails, the next append tries again.
  if (++tally.lines > most_lines && keep_newest_lines(log, lines_after_trim)) {
    tally.lines = lines_after_trim;
    open.reset();  // The log was replaced.
  }
  remember_tally(log, tally, std::move(open));
  return seq;
}

IoLogRead read_after_at(const home::Perch& perch, std::uint64_t after, std::size_t limit) {
  const std::string content = read_from_cursor(perch, after).value_or("");
  const auto lines = numbered_lines(content);
  IoLogRead read{.last_seq = largest_seq(lines)};
  for (const NumberedLine& line : lines) {
    if (line.seq <= after || read.rows.size() >= limit) continue;
    auto row = json::read<IoLogRow>(line.json);
    if (!row) continue;
    row->seq = line.seq;
    read.rows.push_back(*std::move(row));
  }
  return read;
}

std::vector<IoLogRow> read_newest_at(const home::Perch& perch, std::uint64_t count) {
  const std::uint64_t last = last_seq_at(perch);
  return read_after_at(perch, last - std::min(last, count)).rows;
}

std::uint64_t last_seq_at(const home::Perch& perch) {
  const auto tail = read_back(log_file(perch), [](std::string_view text) { return !text.empty(); });
  return tail ? largest_seq(numbered_lines(*tail)) : 0;
}

}  // namespace iolog
}  // namespace kiv::mail
