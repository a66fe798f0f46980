#include "service/digest/extract.h"

#include "base/os/file.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"

namespace kiv::digest {
namespace {

using Kind = ExtractErrorKind;
using Lines = Result<std::vector<std::string>, ExtractError>;

Lines lines_of(const adapter::BoundedOutput& output) {
  if (!output.success()) {
    const std::string status =
        output.code ? fmt::format("Some({})", *output.code) : std::string("None");
    return fail(Kind::exited, "digest extractor exited {}: {}", status, text::trim(output.err));
  }
  std::vector<std::string> lines;
  for (const std::string_view line : text::lines(output.out)) {
    const std::string_view kept = text::trim_end(line);
    if (!kept.empty()) lines.emplace_back(kept);
  }
  return lines;
}

Lines run(const adapter::Digest& digest, const adapter::KeyMap& values,
          const adapter::Bounds& bounds, const std::optional<Path>& program_dir) {
  const auto output = adapter::run_bounded_command(digest.extractor, values, bounds, program_dir);
  if (!output) return fail(Kind::extractor, "digest extractor failed: {}", output.error());
  return lines_of(*output);
}

const std::optional<std::string>& source_template(const adapter::Digest& digest,
                                                  const std::optional<adapter::History>& history) {
  static const std::optional<std::string> none;
  if (digest.source) return digest.source;
  return history ? history->locate_template : none;
}

}  // namespace

Lines extract_digest(const adapter::Digest& digest, const std::optional<adapter::History>& history,
                     const adapter::KeyMap& values, os::Duration time_limit,
                     const std::optional<Path>& program_dir) {
  if (digest.strategy == adapter::DigestStrategy::fetcher) {
    return run(digest, values, {.budget = time_limit}, program_dir);
  }
  const auto& source = source_template(digest, history);
  if (!source) {
    return fail(Kind::no_source,
                "[digest] has no resolvable source (no `source` and no [history] locate_template)");
  }
  const auto path = adapter::fill_template(*source, values);
  if (!path) return fail(Kind::fill, "[digest] source/extractor fill failed: {}", path.error());
  const auto bytes = os::read_file(Path(*path));
  if (!bytes) return fail(Kind::read, "reading the digest source failed: {}", bytes.error());
  adapter::KeyMap extended = values;
  extended.insert_or_assign("source", *path);
  return run(digest, extended, {.budget = time_limit, .input = *bytes}, program_dir);
}

}  // namespace kiv::digest
