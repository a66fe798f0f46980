// The current digest of one endpoint, from what its perch holds: the adapter's transcripts of the
// last five sessions when its manifest has a [digest] table, else the records of digest.log, with
// the context entries of digest.log merged in by time. Nothing is kept between calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/home/home.h"
#include "service/digest/model.h"
#include "service/digest/projection.h"

namespace kiv::digest {

// Never fails: what cannot be read adds nothing. Lines that are no contract record are reported
// once, on standard error. An extractor may hold the thread for 30 seconds a session.
std::vector<Turn> project_endpoint_digest(const Home& home, const EndpointId& id,
                                          const DigestOverride& over);

// How many leading turns the two share.
std::size_t common_prefix_len(const std::vector<Turn>& a, const std::vector<Turn>& b);

// The same for two records that differ only in their sequence numbers.
std::string logical_key(const RecordItem& item);

// Context items and records, ordered by their timestamps. A record without one keeps the place of
// the record before it, and a context entry without one comes first.
std::vector<TimelineItem> merge_by_ts(std::vector<TimelineItem> records,
                                      std::vector<ContextRecord> contexts);

}  // namespace kiv::digest
