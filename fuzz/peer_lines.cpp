// Lines that another node sends on a stream. The first byte picks the family of records, the
// second how the stream is cut into chunks. Every record that is read writes a line that reads
// back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/mail/notif_feed.h"
#include "core/peer/attach.h"
#include "core/peer/digest_pull.h"
#include "core/peer/fork.h"
#include "core/peer/knock.h"
#include "core/peer/ndjson.h"
#include "core/peer/presence_probe.h"
#include "core/peer/redeem.h"
#include "core/peer/registry_feed.h"
#include "core/peer/rest.h"
#include "core/peer/seal_feed.h"
#include "core/peer/serve_probe.h"
#include "core/peer/shell_link.h"
#include "core/peer/sync.h"
#include "core/peer/update.h"
#include "core/peer/wan_message.h"
#include "core/peer/web.h"

using namespace kiv;

namespace {

// Equality is judged on the encoded text, so a record type needs no operator== of its own, and a
// difference that the encoding leaves out does not fail the input.
template <class Record>
void read_stream(std::string_view stream, std::size_t chunk_size) {
  peer::NdjsonDecoder<Record> decoder;
  while (!stream.empty()) {
    // The last chunk may be shorter, as substr stops at the end. A chunk_size of 0 would remove
    // nothing and loop forever.
    const std::string_view chunk = stream.substr(0, chunk_size);
    stream.remove_prefix(chunk.size());
    for (const Record& record : decoder.push(chunk)) {
      const std::string line = peer::encode_line<Record>(record);
      // In a line that is not empty, the first newline must be its last byte, so a record cannot
      // split into two lines.
      FUZZ_CHECK(line.find('\n') == line.size() - 1);
      const auto again = json::read<Record>(std::string_view(line).substr(0, line.size() - 1));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(peer::encode_line<Record>(*again) == line);
    }
  }
}

using Reader = void (*)(std::string_view, std::size_t);

// Position is the selector: with 18 entries, a first byte of 20 picks index 2, the ForkRecord
// reader. Adding or moving an entry changes which reader a saved input reaches.
constexpr Reader readers[] = {
    read_stream<peer::AttachRecord>,     read_stream<peer::DigestPullRecord>,
    read_stream<peer::ForkRecord>,       read_stream<peer::KnockRecord>,
    read_stream<peer::AnswerRecord>,     read_stream<peer::PresenceRecord>,
    read_stream<peer::RedeemRecord>,     read_stream<peer::RegistryFeedRecord>,
    read_stream<peer::RestRecord>,       read_stream<peer::SealWireRecord>,
    read_stream<peer::ServeProbeRecord>, read_stream<peer::ShellLinkRecord>,
    read_stream<peer::SyncRecord>,       read_stream<peer::UpdRecord>,
    read_stream<peer::WebRecord>,        read_stream<peer::WanMessage>,
    read_stream<peer::WanReply>,         read_stream<mail::NotifRecord>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes alone pass, and give the reader an empty stream.
  if (size < 2) return 0;
  const Reader read = readers[data[0] % std::size(readers)];
  // The sum is an int, so 255 gives 256 and does not wrap to 0; sizes run from 1 to 256.
  const std::size_t chunk_size = data[1] + 1;
  read(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), chunk_size);
  return 0;
}
