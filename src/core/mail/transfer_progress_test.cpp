/*
 * Checks the file name and the exact JSON that are written for an awkward id.
 */
#include "core/mail/transfer_progress.h"

#include "base/os/testing/results.h"
#include "core/home/testing/test_home.h"

namespace kiv::mail {
namespace {

TEST(TransferProgress, StaysInItsDirectoryWhateverTheId) {
  const home::testing::TestHome home;
  os::testing::must(
      write_progress_at(transfers_dir(home), XferSide::recv, {"../é a-1", "/f", 1, 2, "active"}));
  // Two dots, a slash, the accented letter and the space give five underscores; the JSON keeps the
  // id as it was.
  EXPECT_EQ(
      home.dir.read("transfers/_____a-1.recv.json"),
      R"({"xfer_id":"../é a-1","path":"/f","bytes_done":1,"bytes_total":2,"state":"active"})");
}

}  // namespace
}  // namespace kiv::mail
