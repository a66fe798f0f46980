/*
 * Exercises registration and the queries that read its results back, on throwaway homes built anew
 * for each test or case. Registering writes a record and, in copy mode, the manifest, strings and
 * documents under adapters; later loads go to those copies or, for a pointer, back to the source.
 * Tests therefore change or delete the source after installing and watch which side the answer
 * comes from. The rest covers refusals, the rule for replacing a release, and listings that hold
 * damaged or inactive adapters.
 */
#include "core/adapter/registry.h"

#include "base/os/file.h"
#include "base/os/testing/forked.h"
#include "core/adapter/served_paths.h"
#include "core/adapter/testing/install.h"

namespace kiv::adapter {
namespace {

using Kind = RegistryErrorKind;
using home::testing::TestHome;
using os::testing::FailsWith;
using os::testing::must;
using os::testing::run_forked;
using os::testing::TempDir;
using ::testing::ElementsAre;
using testing::install;
using testing::manifest_text;
using ::testing::StartsWith;

// Makes an adapter register as a pointer. The text ends inside the [update] table, so a key
// appended to it belongs to [update].
const std::string self_updating = "[update]\navenue = 'delegated'\ncommand = 'up'\n";

// The update table alone decides the mode: none at all or `file_pull` gives a copy, `gh_release`
// or `delegated` a pointer.
TEST(Registration, ACopyIsKeptFromChangesToItsSourceAndAPointerIsNot) {
  const struct {
    std::string update;
    RecordMode mode;
  } cases[] = {
      {"", RecordMode::copy},
      {"[update]\navenue = 'file_pull'\nrepo = 'o/r'\npath_regex = '.'\nsigning_key = '00'",
       RecordMode::copy},
      {"[update]\navenue = 'gh_release'\nrepo = 'o/r'", RecordMode::pointer},
      {self_updating, RecordMode::pointer},
  };
  for (const auto& [update, mode] : cases) {
    const TestHome home;
    const AdapterRecord record = install(home, "demo", update).record;
    EXPECT_EQ(record.mode, mode) << update;
    // `docs_dir` goes ahead of the update text, because after an [update] header TOML would put
    // the key in that table and not in [adapter].
    home.dir.write("sources/demo/manifest.toml", manifest_text("docs_dir = 'new'\n" + update));
    // The record predates the rewrite. A copy still loads its own manifest, which has no
    // `docs_dir`; a pointer goes to the source and finds the new key.
    EXPECT_EQ(must(load_manifest(home, record)).adapter.docs_dir.has_value(),
              mode == RecordMode::pointer);
  }
}

// The TOML comment `# kept` shows that the manifest is copied byte for byte: parsing and writing
// it out again could drop it.
TEST(Registration, WritesTheRecordTheManifestAndTheStrings) {
  const TestHome home;
  home.dir.write("sources/demo/strings/deep/a.md", "A");
  install(home, "demo", "# kept\n", 42);
  EXPECT_THAT(home.dir.names("adapters/demo"),
              ElementsAre("manifest.toml", "record.toml", "strings", "web"));
  EXPECT_EQ(home.dir.read("adapters/demo/record.toml"),
            fmt::format("name = \"demo\"\nkind = \"harness\"\nmode = \"copy\"\n"
                        "source_dir = \"{}\"\nregistered_at_ms = 42\nactive = true\n",
                        home / "sources/demo"));

  // Again, with the copies as their own source.
  must(register_adapter(home, home / "adapters/demo", 43));
  // Source and destination were the same directory this time. Clearing the destination before
  // reading the source would have lost both files.
  EXPECT_EQ(home.dir.read("adapters/demo/manifest.toml"), manifest_text("# kept\n"));
  EXPECT_EQ(home.dir.read("adapters/demo/strings/deep/a.md"), "A");
}

// The pages serve a copy's documents from beside its copied manifest, and only what they would
// serve from the source: no link that leads out of the documents, nor one to a directory. A
// pointer copies nothing.
TEST(Registration, ACopyTakesItsDocumentsAlongAndAPointerLeavesThemInPlace) {
  // The empty text registers as a copy, the other as a pointer.
  for (const std::string& update : {std::string(), self_updating}) {
    SCOPED_TRACE(update);
    const TestHome home;
    home.dir.write("sources/secret", "S");
    home.dir.write("sources/demo/site/docs/index.html", "I");
    home.dir.write("sources/demo/site/docs/deep/a.md", "A");
    must(os::create_symlink("index.html", home / "sources/demo/site/docs/alias"));
    // Three steps up from sources/demo/site/docs is sources, so this link reaches a file that
    // exists. It is left out of the copy for leaving the documents, not for dangling.
    must(os::create_symlink("../../../secret", home / "sources/demo/site/docs/out"));
    must(os::create_symlink("deep", home / "sources/demo/site/docs/linked"));
    const RecordMode mode = install(home, "demo", "docs_dir = 'site/docs'\n" + update).record.mode;

    if (mode == RecordMode::pointer) {
      EXPECT_FALSE(os::exists(home.adapters_dir() / "demo/site"));
      continue;
    }
    // Resolved against the adapter's own directory under adapters, so the answer rests on the
    // copied files and not on the source.
    const auto served = resolve_adapter_docs_dir(home.adapters_dir() / "demo", "demo", "site/docs");
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_THAT(home.dir.names("adapters/demo/site/docs"),
                ElementsAre("alias", "deep", "index.html"));
    // `alias` stays within the documents and names a file, so it is readable in the copy under its
    // own name, with the text of index.html.
    EXPECT_EQ(home.dir.read("adapters/demo/site/docs/alias"), "I");
    EXPECT_EQ(home.dir.read("adapters/demo/site/docs/deep/a.md"), "A");
  }
}

// A relative source is resolved against the working directory when it is registered, so the record
// stays valid for a process started elsewhere.
TEST(Registration, TheSourceDirectoryIsAbsoluteAndKeepsItsLinks) {
  const TestHome home;
  home.dir.write("opt/v1/manifest.toml", manifest_text());
  must(os::create_symlink("opt/v1", home / "current"));
  const auto source_dir = [&](const char* source) {
    return must(register_adapter(home, source, 1)).record.source_dir;
  };
  // The working directory belongs to the whole process, so it is changed in a forked child.
  // Expectations that fail there cannot mark this process's test as failed; the exit status and
  // output below carry them over.
  const auto run = run_forked([&] {
    ASSERT_EQ(::chdir(home.root().c_str()), 0);
    EXPECT_EQ(source_dir("./opt/v1/"), (home / "opt/v1").native());
    // `current` leads to opt/v1, so its `..` is opt and the path ends at opt/v1. Dropping
    // `current/..` as mere text would give v1 under the home, which does not exist. The file name
    // is cut off as well, leaving the directory.
    EXPECT_EQ(source_dir("current/../v1/manifest.toml"), (home / "opt/v1").native());
    // The link itself is recorded, not the opt/v1 that it leads to.
    EXPECT_EQ(source_dir("current"), (home / "current").native());
    // Each registration above was of the same adapter, so the record now holds the last source,
    // `current`. The question takes a relative path too, while a parent of an earlier source does
    // not count.
    EXPECT_TRUE(registered_from(home, "./current"));
    EXPECT_FALSE(registered_from(home, "opt"));
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(Registration, ARefusalWritesNothing) {
  // `text` is only the start of the message, as parser details or a temporary path may follow.
  const struct {
    std::string manifest;
    Kind kind;
    std::string text;
  } cases[] = {
      {"[adapter", Kind::manifest_invalid, "manifest parse error: "},
      {"\xff", Kind::io_failure, "io: "},
      {manifest_text("", "../up"), Kind::io_failure, "io: adapter name must be a single safe path"},
      {"adapter = { name = 'demo', version = '1', min_kiv_core_version = '0.71' }",
       Kind::core_too_old,
       "adapter 'demo' requires kiv-core 0.71 or newer, but this machine runs kiv-core 0.70.0."},
      {manifest_text("[strings]\na.b.file = '../other.toml'"), Kind::invalid_strings_pointer,
       "invalid [strings] file pointer: pointer '../other.toml' must be a relative path inside"},
      {manifest_text("[profiles.p]\nstrings.a.file = 'gone'"), Kind::invalid_strings_pointer,
       "invalid [strings] file pointer: pointer 'gone' names a file that does not exist at /"},
      {manifest_text("[profiles.p]\nadapter.web_short_path = 7"), Kind::manifest_invalid,
       "manifest"},
      {manifest_text("[session.self]\ncommand = 'x {nope}'"), Kind::manifest_invalid, "manifest"},
      {manifest_text(self_updating), Kind::pointer_manifest_misnamed,
       "adapter 'demo' is read in place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const TestHome home;
    const TempDir source;
    source.write("manifest.toml", manifest_text());
    // A valid manifest.toml lies beside the file that is registered, so a refusal shows that the
    // named file was read and not its neighbour. The name also matters for the self-updating case:
    // an adapter read in place must have its manifest under the standard name. The last argument
    // stands for the running core's version, which makes 0.71 too new.
    const auto outcome =
        register_adapter(home, source.write("other.toml", c.manifest), 1, "0.70.0");
    ASSERT_THAT(outcome, FailsWith(c.kind));
    EXPECT_THAT(outcome.error().text, StartsWith(c.text));
    // Not even the parent directory may appear, so every check has to come before the first write.
    EXPECT_FALSE(os::exists(home.adapters_dir()));
  }
}

// Versions compare by their numeric parts: 1.10 follows 1.2, though as text it would sort before
// it. An equal version is accepted, and a higher one does not help a release of another adapter.
TEST(Registration, AReleaseReplacesOnlyItsOwnAdapterAtNoOlderVersion) {
  const auto manifest = [](std::string_view name, std::string_view version,
                           std::string_view core = "0.1", std::string_view rest = "") {
    return must(Manifest::from_toml_str(
        fmt::format("[adapter]\nname = '{}'\nversion = '{}'\nmin_kiv_core_version = '{}'\n{}", name,
                    version, core, rest)));
  };
  const Manifest installed = manifest("demo", "1.2");
  // No refusal means that the release may replace the installed adapter.
  const struct {
    Manifest next;
    std::optional<std::string> refusal;
  } cases[] = {
      {manifest("demo", "1.2"), std::nullopt},
      {manifest("demo", "1.10"), std::nullopt},
      {manifest("other", "2"), "the release's manifest is of adapter 'other', not 'demo'"},
      {manifest("demo", "1.1"),
       "the release's manifest has version 1.1, older than the installed 1.2"},
      {manifest("demo", "2", "0.71"),
       "adapter 'demo' requires kiv-core 0.71 or newer, but this machine runs kiv-core 0.70.0. "
       "Update kiv-core first (`kiv update`), then retry."},
  };
  for (const auto& [next, refusal] : cases) {
    EXPECT_EQ(replacement_refusal(installed, next, "0.70.0"), refusal) << next.adapter.version;
  }
}

// Sets up one adapter for each way of being listed or left out, then compares what the different
// listings make of them.
TEST(Registry, ListsWhatLoadsAndSaysWhyAnActiveAdapterIsLeftOut) {
  const TestHome home;
  EXPECT_TRUE(all_records(home).empty());
  install(home, "works");
  install(home, "removed", self_updating + "uninstall = 'bye'");
  install(home, "lost", self_updating);
  // The record of `lost` still loads, but its manifest was only ever at the source.
  must(os::remove_tree(home / "sources/lost"));
  // Valid TOML that lacks the other fields, so it fails as a record and not as a file.
  home.dir.write("adapters/corrupt/record.toml", "name = 'corrupt'");
  // A plain file among the adapter directories is no adapter: it must show up neither as a record
  // nor as an unreadable one.
  home.dir.write("adapters/active-profiles.toml", "");
  // Done before the listings, so that `removed` is inactive in them: it stays among the records
  // but not among the registered adapters.
  EXPECT_EQ(must(deregister(home, "removed")), "bye");

  EXPECT_THAT(load_record(home, "corrupt").error().text,
              StartsWith(fmt::format("corrupt adapter record: {} (",
                                     home / "adapters/corrupt/record.toml")));
  std::vector<std::string> names;
  for (const AdapterRecord& record : all_records(home)) names.push_back(record.name);
  EXPECT_THAT(names, ElementsAre("lost", "removed", "works"));
  const auto census = census_records(home);
  // Both listings must agree on what loads; the census only adds the failures, with the same text
  // that loading the record directly gives.
  EXPECT_EQ(census.records, all_records(home));
  ASSERT_EQ(census.unreadable.size(), 1U);
  EXPECT_EQ(census.unreadable[0].text, load_record(home, "corrupt").error().text);

  ::testing::internal::CaptureStderr();
  const auto adapters = registered(home);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("ADAPTER_SKIP:lost — adapter 'lost' is registered as a pointer but"));
  ASSERT_EQ(adapters.size(), 1U);
  EXPECT_EQ(adapters[0].record.name, "works");

  // A manifest that cannot be loaded does not stop a deregistration; it only means that there is
  // no uninstall template to give. A missing record does stop it.
  EXPECT_EQ(must(deregister(home, "lost")), std::nullopt);
  EXPECT_THAT(deregister(home, "nobody"), FailsWith(Kind::not_registered));
}

}  // namespace
}  // namespace kiv::adapter
