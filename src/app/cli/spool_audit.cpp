#include "app/cli/family.h"
#include "base/text/quote.h"
#include "core/home/perch.h"
#include "core/home/spool.h"

namespace kiv::cli {
namespace {

using Rows = std::vector<home::SpooledMsg>;

Result<Rows> read_rows(const Home& home, std::string_view typed) {
  const EndpointId id = KIV_TRY(EndpointId::parse(typed));
  return home::audit_rows(home::Perch(home, id));
}

template <class T>
std::string or_dash(const std::optional<T>& value) {
  return value ? fmt::to_string(*value) : "-";
}

std::string state_of(const home::SpooledMsg& row) {
  if (!row.delivered) return "pending";
  return fmt::format("{} by {} sid={} pid={} at={}{}", row.held ? "held" : "taken",
                     row.taken_leg.value_or("?"), or_dash(row.taken_sid), or_dash(row.taken_pid),
                     or_dash(row.taken_at_ms), row.held ? " (not handed over yet)" : "");
}

// What its sender needs to know: whether sending it again may repeat it, or may be the only way
// that it arrives.
std::string_view doubt_of(const home::SpooledMsg& row) {
  if (!row.in_doubt) return "";
  return row.may_not_have_arrived ? " (in doubt: may not have arrived)"
                                  : " (in doubt: may have arrived twice)";
}

int cmd_spool_audit(const Invocation& call) {
  const std::string& id = call.text("id");
  const auto rows = read_rows(call.home(), id);
  if (!rows) return failed("SPOOL_AUDIT_FAIL:{}: {}", text::escape_controls(id), rows.error());
  if (call.has("--json")) return print_json(*rows);

  os::println("spool audit for {} — {} row(s)", id, rows->size());
  for (const home::SpooledMsg& row : *rows) {
    const std::string from = row.from_id.empty() ? "-" : text::escape_controls(row.from_id);
    os::println("  #{} from={} {}{}", row.id, from, state_of(row), doubt_of(row));
  }
  return 0;
}

}  // namespace

Command spool_audit_command() {
  return Command("spool-audit",
                 "Debug read of a perch's spool taker-audit: every retained row with WHO took it "
                 "(leg + sid + pid + take wall-ms), whether its taker still holds it, and whether "
                 "it may have arrived twice, or not at all. Hidden — a diagnostic surface, not a "
                 "public verb (so no docs-drift)")
      .hidden()
      .positional("id", "The endpoint id whose spool to read")
      .flag("--json", "Emit the audit rows as JSON (default: a human table)")
      .runs(cmd_spool_audit);
}

}  // namespace kiv::cli
