// Gets the contract lines of one session's transcript through the adapter's [digest] extractor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/os/clock.h"
#include "base/os/path.h"
#include "base/text/result.h"
#include "core/adapter/command_template.h"
#include "core/adapter/transcript_tables.h"

namespace kiv::digest {

enum class ExtractErrorKind { no_source, fill, read, extractor, exited };
using ExtractError = ErrorOf<ExtractErrorKind>;

// With "locate_normalize" the source file is read here, fed to the extractor on its standard
// input, and named to it as {source}; with "fetcher" the extractor finds the transcript itself.
// Blocks until the extractor ends, or is killed at `time_limit`. Gives the non-blank lines that
// it printed, trailing white space removed.
Result<std::vector<std::string>, ExtractError> extract_digest(
    const adapter::Digest& digest, const std::optional<adapter::History>& history,
    const adapter::KeyMap& values, os::Duration time_limit, const std::optional<Path>& program_dir);

}  // namespace kiv::digest
