/*
 * Runs a map of counters through the store functions on real files in a temporary directory. The
 * fixture's store points into a subdirectory that does not exist yet, so the first save or lock
 * has to create it. Failures are provoked by damaged text or by a directory standing where a file
 * belongs, and the tests then look at both the returned error and the bytes left on the disk.
 */
#include "base/json/store.h"

#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"

namespace kiv::json {
namespace {

using os::testing::must;
using Counts = std::map<std::string, int>;

// A missing "n" is inserted as 0 first, so the first call returns 1.
int count_up(Counts& counts) { return ++counts["n"]; }

class StoreTest : public ::testing::Test {
 protected:
  os::testing::TempDir dir;
  Store store{.path = dir / "state/counts.json"};
};

TEST_F(StoreTest, IsCreatedByItsFirstChangeInTheFormAskedFor) {
  EXPECT_EQ(must(load_store_if_present<Counts>(store)), std::nullopt);
  EXPECT_EQ(must(update_store<Counts>(store, count_up)), 1);
  EXPECT_EQ(dir.read(store.path), "{\n  \"n\": 1\n}");

  const Store secret{
      .path = store.path, .layout = Layout::compact, .final_line_feed = true, .mode = 0600};
  EXPECT_EQ(must(update_store<Counts>(secret, count_up)), 2);
  EXPECT_EQ(dir.read(store.path), "{\"n\":2}\n");
  EXPECT_EQ(must(os::file_info(store.path)).mode, 0600U);
}

TEST_F(StoreTest, IsLeftAloneByAnIdleOrFailedChange) {
  EXPECT_TRUE(update_store<Counts>(store, [](Counts&) {}));
  EXPECT_FALSE(os::exists(store.path));

  dir.write(store.path, R"({ "n": 1 })");
  // The record is compared with its own earlier form, not with the bytes of the file, so the
  // unusual spacing survives.
  EXPECT_TRUE(update_store<Counts>(store, [](Counts& counts) { counts["n"] = 1; }));
  const Result<> failed = update_store<Counts>(store, [](Counts& counts) -> Result<> {
    counts.clear();
    return fail("no");
  });
  EXPECT_EQ(failed.error().text, "no");
  // An error type of the change's own is nested: the outer Result succeeds and the inner one holds
  // 7.
  const auto refused = update_store<Counts>(store, [](Counts& counts) -> Result<void, int> {
    counts.clear();
    return fail(7);
  });
  EXPECT_EQ(must(refused).error(), 7);
  EXPECT_EQ(dir.read(store.path), R"({ "n": 1 })");
}

TEST_F(StoreTest, ADamagedFileIsRefusedUnlessLenient) {
  constexpr std::string_view damaged = R"({"kept":1,"n":"x"})";
  dir.write(store.path, damaged);
  EXPECT_EQ(update_store<Counts>(store, count_up).error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(dir.read(store.path), damaged);

  store.lenient = true;
  // "kept" is lost too: a lenient load that fails starts from an empty map, not from what was read
  // before the fault.
  EXPECT_EQ(must(update_store<Counts>(store, count_up)), 1);
  EXPECT_EQ(must(load_store<Counts>(store)), (Counts{{"n", 1}}));
}

TEST_F(StoreTest, AFailedSaveIsReported) {
  // A directory can be neither read nor replaced by a file. Being lenient hides the failed load,
  // so the error must come from the save.
  must(os::create_directories(store.path));
  store.lenient = true;
  EXPECT_FALSE(update_store<Counts>(store, count_up));
}

// Where its load names the file, a failed write names the file that it could not write.
TEST_F(StoreTest, AFailedWriteOfAStoreThatNamesItsFileNamesIt) {
  const Store named{.path = store.path, .names_file = true, .error_context = "counts"};
  must(os::create_directories(named.path));
  EXPECT_THAT(save_store(named, Counts{}).error().text,
              testing::StartsWith(fmt::format("counts: {}: ", named.path)));

  const Path lock = dir / "state/counts.json.lock";
  must(os::create_directories(lock));
  EXPECT_THAT(lock_store(named).error().text,
              testing::StartsWith(fmt::format("counts: {}: ", lock)));
}

TEST_F(StoreTest, RacingWritersLoseNothing) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      for (int n = 0; n < 25; ++n) EXPECT_TRUE(update_store<Counts>(store, count_up));
    });
  }
  // Destroying the jthreads joins them, so the final count, 4 times 25, is read after the last
  // write.
  writers.clear();
  EXPECT_EQ(must(load_store<Counts>(store))["n"], 100);
}

}  // namespace
}  // namespace kiv::json
