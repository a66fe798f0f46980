/*
 * Runs the registry's rules on real files in a temporary folder, calling the value itself with no
 * serve control and no lock around it. Clock readings are passed in as plain numbers, so lifetimes
 * are checked to the millisecond without waiting. Most tests add sources, change or remove
 * entries, then look at both the entry returned and what the registry still remembers. The last
 * two cover the helpers that read lifetimes and build addresses from entries.
 */
#include "service/web/registry.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/os/testing/temp_dir.h"
#include "service/web/served_names.h"

namespace kiv::web {
namespace {

using os::testing::FailsWith;

// GoogleTest builds a new fixture for each test, so names and counters given out in one never
// reach the next.
struct Fixture : ::testing::Test {
  os::testing::TempDir dir;
  ServingRegistry registry;

  // Writes the file only where nothing exists yet, so a second call for the same path registers
  // the same source again. Each entry counts as registered at 1000, which the expiry test relies
  // on.
  ServedEntry add(const Path& relative, std::optional<std::string> name = std::nullopt) {
    if (!os::exists(dir / relative)) dir.write(relative, "x");
    return registry.add_reference(dir / relative, std::move(name), std::nullopt, 1000).value();
  }
};

TEST_F(Fixture, NamesStayWithTheirSources) {
  const ServedEntry first = add("a/notes.txt");
  EXPECT_EQ(first.served_name, "notes.txt");
  EXPECT_EQ(add("a/notes.txt", "other").id, first.id);  // The same source, whatever it asks.
  // The counter belongs to the requested name. Two further sources asking for "notes.txt" take ~1
  // and ~2, which leaves 3 stored as the next number to try.
  EXPECT_EQ(add("b/notes.txt").served_name, "notes~1.txt");
  EXPECT_EQ(add("c/notes.txt").served_name, "notes~2.txt");
  EXPECT_EQ(registry.next_suffix.at("notes.txt"), 3u);

  // A removed source that comes back gets its name again; its name is nobody else's.
  registry.remove("notes.txt");
  EXPECT_EQ(add("a/notes.txt").served_name, "notes.txt");
  // Still a, b and c: the removal took one entry out and the return put one back.
  EXPECT_EQ(registry.entries.size(), 3u);
  dir.write("d/x", "x");
  EXPECT_EQ(add("d/x", "archive.tar.gz").served_name, "archive.tar.gz");
  dir.write("e/x", "x");
  // Only the last extension is split off, so the number lands before ".gz" and not before
  // ".tar.gz".
  EXPECT_EQ(add("e/x", "archive.tar.gz").served_name, "archive.tar~1.gz");
  dir.write("f/x", "x");
  EXPECT_EQ(add("f/x", ".profile").served_name, ".profile");
  dir.write("g/x", "x");
  // A leading dot starts no extension, so here the number goes at the very end.
  EXPECT_EQ(add("g/x", ".profile").served_name, ".profile~1");
}

TEST_F(Fixture, RefusesWhatCannotBeServed) {
  EXPECT_THAT(registry.add_reference("/", std::nullopt, std::nullopt, 0),
              FailsWith(ErrorKind::invalid_input));
  // Neither folder exists, yet the answer is invalid_input and not not_found: the form of the path
  // is judged before the disk is asked.
  EXPECT_THAT(registry.add_reference(dir / "a/../b", std::nullopt, std::nullopt, 0),
              FailsWith(ErrorKind::invalid_input));
  // A named pipe exists but is neither file nor directory. Opening one to read would block until a
  // writer came, so the refusal has to rest on its type.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto pipe = registry.add_reference(dir / "pipe", std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text, "served source must be a regular file or directory");
  const auto absent = registry.add_reference(dir / "absent", std::nullopt, std::nullopt, 0);
  EXPECT_THAT(absent, FailsWith(ErrorKind::not_found));
  EXPECT_EQ(absent.error().text,
            (dir / "absent").native() + ": No such file or directory (os error 2)");
  // A refused source leaves no half-made entry behind.
  EXPECT_TRUE(registry.entries.empty());
}

TEST_F(Fixture, SavesAndLoadsTheSameRegistry) {
  const Path file = dir / "serve" / "registry";
  EXPECT_TRUE(ServingRegistry::load_at(file).value().entries.empty());
  add("a.txt");
  // Fills the optional fields too, so that the round trip covers more than the defaults.
  registry.scope_entry("a.txt", 5000, "bob", "msg");
  ASSERT_TRUE(registry.save_at(file));
  const std::string text = dir.read("serve/registry");
  // Pins the spacing and the order of keys; the replacements below search for text in just this
  // form.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"schema_version\": 1,\n  \"entries\": ["));
  const ServingRegistry loaded = ServingRegistry::load_at(file).value();
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(loaded.entries[0].audience, "bob");
  EXPECT_EQ(loaded.entries[0].ttl_ms, 5000u);

  // A damaged file is refused, and stays as it is.
  const std::pair<std::string, std::string> damages[] = {
      {"\"schema_version\": 1", "\"schema_version\": 2"},
      {"\"kind\": \"file\"", "\"kind\": \"pipe\""},
      {"\"short_alias\": false", "\"short_alias\": false, \"extra\": 1"},
  };
  // Each round starts again from the good text, so one damage is tried at a time: another schema
  // version, an unknown kind, an unknown key.
  for (const auto& [from, to] : damages) {
    std::string damaged = text;
    const auto at = damaged.find(from);
    if (at == std::string::npos) continue;
    damaged.replace(at, from.size(), to);
    dir.write("serve/registry", damaged);
    EXPECT_THAT(ServingRegistry::load_at(file), FailsWith(ErrorKind::invalid_data)) << to;
  }
  ASSERT_TRUE(os::remove_file(file));
  // A link whose target is gone is not the same as no file: it gives an error, where a plain
  // absence gives an empty registry.
  ASSERT_TRUE(os::create_symlink(dir / "absent", file));
  EXPECT_THAT(ServingRegistry::load_at(file), FailsWith(ErrorKind::not_found));
}

TEST_F(Fixture, ReapsOnlyWhatHasExpired) {
  add("lasting");
  add("passing");
  add("huge");
  // Registered at 1000 with 1000 to live, it ends at 2000: still there at 1999, gone at 2000
  // exactly.
  registry.scope_entry("passing", 1000, std::nullopt, std::nullopt);
  // Adding this lifetime to 1000 in 64 bits would wrap round to 999 and look long past, so expiry
  // must be worked out without that overflow.
  registry.scope_entry("huge", UINT64_MAX, std::nullopt, std::nullopt);
  EXPECT_TRUE(registry.reap_expired(1999).empty());
  const auto reaped = registry.reap_expired(2000);
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].served_name, "passing");
  EXPECT_EQ(registry.entries.size(), 2u);
  // The claim on the name outlives the entry, so no other source can take it after the reaping.
  EXPECT_TRUE(registry.name_owners.contains("passing"));
}

TEST_F(Fixture, InputReferencesLiveOneDayForTheirAudience) {
  dir.write("pasted.txt", "x");
  const Path pasted = dir / "pasted.txt";
  const auto entry = [](auto added) { return std::get<ServedEntry>(added.value()); };
  // Received at 500 and added at 1000: the day runs from the receipt, hence 500 below.
  const ServedEntry first = entry(registry.add_input_reference(pasted, "r1", "bob", 500, 1000));
  EXPECT_EQ(first.registered_at_ms, 500u);
  EXPECT_EQ(first.ttl_ms, input_reference_ttl_ms);
  EXPECT_EQ(first.origin, "user-input:r1");
  EXPECT_EQ(entry(registry.add_input_reference(pasted, "r2", "bob", 900, 1000)).id, first.id);
  // While the entry lives it belongs to bob, and another audience is refused instead of being
  // added or swapped in.
  EXPECT_THAT(registry.add_input_reference(pasted, "r2", "eve", 900, 1000),
              FailsWith(ErrorKind::permission_denied));

  // The first millisecond at which the entry is over: 500 + 86,400,000 = 86,400,500.
  const std::uint64_t later = 500 + input_reference_ttl_ms;
  // The receipt from 500 is itself a day old by now, so showing it again cannot start a new day. A
  // new receipt below can.
  EXPECT_THAT(registry.add_input_reference(pasted, "r1", "bob", 500, later),
              FailsWith(ErrorKind::permission_denied));
  const ServedEntry renewed =
      entry(registry.add_input_reference(pasted, "r3", "bob", later, later));
  EXPECT_NE(renewed.id, first.id);
  EXPECT_EQ(renewed.served_name, first.served_name);

  // A path that is not there is an ordinary outcome, held in the value, and not an error.
  EXPECT_TRUE(std::holds_alternative<MissingInput>(
      registry.add_input_reference(dir / "gone", "r4", "bob", 0, 0).value()));
  EXPECT_THAT(registry.add_input_reference(pasted, "", "bob", 0, 0),
              FailsWith(ErrorKind::invalid_input));
  EXPECT_THAT(registry.add_input_reference(pasted, "r5", "  ", 0, 0),
              FailsWith(ErrorKind::invalid_input));
  add("plain.txt");
  // This path is already served with no audience and no end; pasting it does not narrow that entry
  // to bob.
  EXPECT_THAT(registry.add_input_reference(dir / "plain.txt", "r6", "bob", 0, 0),
              FailsWith(ErrorKind::permission_denied));
}

TEST_F(Fixture, AdapterRootsAreTheirAdaptersOwn) {
  const Path web = dir / "adapters" / "tool" / "web";
  ASSERT_TRUE(os::create_directories(web));
  const ServedEntry entry = registry.add_adapter(web, "tool", "tool web", 0).value();
  EXPECT_EQ(entry.served_name, "tool web");
  EXPECT_TRUE(entry.short_alias);
  EXPECT_EQ(registry.add_adapter(web, "tool", std::nullopt, 0).value().id, entry.id);
  // This folder does not exist either, but the error is invalid_input: where an adapter's root may
  // lie is checked first.
  EXPECT_THAT(registry.add_adapter(dir / "adapters" / "tool" / "www", "tool", {}, 0),
              FailsWith(ErrorKind::invalid_input));
  const Path other = dir / "adapters" / "other" / "web";
  ASSERT_TRUE(os::create_directories(other));
  // A short path stands where the facets stand, right under the node, and "docs" is one of them.
  // The capital letter does not get it through.
  EXPECT_THAT(registry.add_adapter(other, "other", "Docs", 0), FailsWith(ErrorKind::invalid_input));
  EXPECT_TRUE(registry.validate());
}

TEST(ServedNames, Lifetimes) {
  const std::pair<std::string_view, std::uint64_t> good[] = {
      {"30s", 30'000},
      {"10m", 600'000},
      {" 2h ", 7'200'000},
      {"7d", 604'800'000},
      {"213503982334d", 213'503'982'334ull * 86'400'000}};
  // The last row is the largest whole number of days whose milliseconds fit in 64 bits; one day
  // more is among the refusals below.
  for (const auto& [text, ms] : good) EXPECT_EQ(parse_ttl_ms(text), ms) << text;
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"10", "ttl needs a unit (s, m, h, d): 10"},
      {"h", "ttl must start with a count: h"},
      {"+5m", "ttl must start with a count: +5m"},
      {"18446744073709551616s", "ttl must start with a count: 18446744073709551616s"},
      {"10ms", "unknown ttl unit \"ms\" (want s, m, h, d)"},
      {"10 m", "unknown ttl unit \" m\" (want s, m, h, d)"},
      {"0s", "ttl out of range: 0s"},
      {"213503982335d", "ttl out of range: 213503982335d"},
  };
  // The unit is all that follows the digits, so the inner space in "10 m" becomes part of it,
  // while spaces around the whole text are dropped. A count of 2^64 does not fit and is reported
  // as no count at all.
  for (const auto& [text, error] : bad) EXPECT_EQ(parse_ttl_ms(text).error(), error) << text;
}

TEST(ServedNames, Urls) {
  // An encoded slash keeps the name one segment; left bare, it would split the path in two.
  EXPECT_EQ(encode_url_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(encode_url_segment("é"), "%C3%A9");
  EXPECT_EQ(encode_url_segment("A-Z_0.9~"), "A-Z_0.9~");
  ServedEntry entry{.kind = ServedKind::dir, .served_name = "my site"};
  // The label is lowered, and a directory's address ends in a slash so that relative links in its
  // pages resolve inside it.
  EXPECT_EQ(entry_url("Box", 80, entry), "http://localhost:80/box/f/my%20site/");
  EXPECT_EQ(alias_url("Box", 80, entry), std::nullopt);
  entry.adapter = "tool";
  entry.short_alias = true;
  // With an adapter set, the address uses the adapter's name; the served name appears only in the
  // alias.
  EXPECT_EQ(entry_url("Box", 80, entry), "http://localhost:80/box/a/tool/");
  EXPECT_EQ(alias_url("Box", 80, entry), "http://localhost:80/box/my%20site/");
}

}  // namespace
}  // namespace kiv::web
