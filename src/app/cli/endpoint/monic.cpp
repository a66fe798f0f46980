// `kiv endpoint monic`: the standing notes that an endpoint holds in its own mind, each revealed
// when something in its session matches one of its triggers.
#include <unistd.h>

#include "app/cli/endpoint/verbs.h"
#include "base/json/shape.h"
#include "base/os/clock.h"
#include "base/os/fd.h"
#include "base/text/quote.h"
#include "core/home/caller.h"
#include "core/mail/monic_store.h"

namespace kiv::cli {
namespace {

using mail::Monic;
using mail::Trigger;
using mail::TriggerKind;

// A trigger as it is printed, with its kind already turned into text. Triggers that are read, from
// `--triggers` or a batch, are parsed straight into mail::Trigger instead, so a change here does
// not alter what input is accepted.
struct TriggerJson {
  std::string kind;
  std::string pattern;
  bool regex = false;
};

// For an unreadable record just the id and the flag are set, and the four optionals are written as
// null.
struct MonicRowJson {
  std::string id;
  std::optional<std::vector<TriggerJson>> triggers;
  std::optional<std::string> text;
  std::optional<std::string> origin;
  std::optional<std::uint64_t> set_ms;
  bool unreadable = false;
};

// The owner is the id as it was named or detected, not the parsed form.
struct MonicListJson {
  std::string owner;
  std::vector<MonicRowJson> monics;
};

// Each monic that the clone reports has its id in exactly one of the two lists.
struct MonicCloneJson {
  std::string from;
  std::string to;
  std::vector<std::string> copied;
  std::vector<std::string> kept_existing;
};

// One whole monic of a batch.
struct MonicSpecJson {
  std::string id;
  // May be missing from the JSON of a batch, which then means no triggers; the id and text must be
  // there.
  std::vector<Trigger> triggers;
  std::string text;
};

const json::Shape<TriggerJson>& shape_of(json::For<TriggerJson>) {
  static const json::Shape<TriggerJson> shape{
      json::required("kind", &TriggerJson::kind),
      json::required("pattern", &TriggerJson::pattern),
      json::required("regex", &TriggerJson::regex),
  };
  return shape;
}

// Uses nullable and not optional members, so a row has the same six names whether or not its
// record could be read.
const json::Shape<MonicRowJson>& shape_of(json::For<MonicRowJson>) {
  static const json::Shape<MonicRowJson> shape{
      json::required("id", &MonicRowJson::id),
      json::nullable("triggers", &MonicRowJson::triggers),
      json::nullable("text", &MonicRowJson::text),
      json::nullable("origin", &MonicRowJson::origin),
      json::nullable("set_ms", &MonicRowJson::set_ms),
      json::required("unreadable", &MonicRowJson::unreadable),
  };
  return shape;
}

const json::Shape<MonicListJson>& shape_of(json::For<MonicListJson>) {
  static const json::Shape<MonicListJson> shape{
      json::required("owner", &MonicListJson::owner),
      json::required("monics", &MonicListJson::monics),
  };
  return shape;
}

const json::Shape<MonicCloneJson>& shape_of(json::For<MonicCloneJson>) {
  static const json::Shape<MonicCloneJson> shape{
      json::required("from", &MonicCloneJson::from),
      json::required("to", &MonicCloneJson::to),
      json::required("copied", &MonicCloneJson::copied),
      json::required("kept_existing", &MonicCloneJson::kept_existing),
  };
  return shape;
}

const json::Shape<MonicSpecJson>& shape_of(json::For<MonicSpecJson>) {
  static const json::Shape<MonicSpecJson> shape{
      json::required("id", &MonicSpecJson::id),
      json::defaulted("triggers", &MonicSpecJson::triggers),
      json::required("text", &MonicSpecJson::text),
  };
  return shape;
}

// The phrase is shown in the text view and is also the "origin" value of the JSON rows, so
// rewording it changes the JSON too.
std::string_view origin_phrase(mail::MonicOrigin origin) {
  switch (origin) {
    case mail::MonicOrigin::manual: return "written here";
    case mail::MonicOrigin::knock_approve: return "imparted at a knock";
    case mail::MonicOrigin::clone: return "inherited by clone";
  }
  // Reaching this is undefined behaviour. A new origin needs its own case above; as the switch has
  // no default, compilers can warn when one is missing.
  std::unreachable();
}

// Used for the text view alone. JSON rows take json::name_of, so these words can change without
// touching the JSON.
std::string_view kind_word(TriggerKind kind) {
  switch (kind) {
    case TriggerKind::sender: return "sender";
    case TriggerKind::content: return "message content";
    case TriggerKind::json: return "custom json";
    case TriggerKind::user_input: return "user input";
    case TriggerKind::agent_output: return "agent output";
  }
  std::unreachable();
}

// Passed as an argument to a "{}" format, not used as the format itself.
constexpr std::string_view no_self =
    "NO_SELF: name whose monics these are (--owner <id>) — this shell is not a session with an "
    "endpoint of its own";

// The endpoint named, or the caller's own; the store checks that it is an id.
std::optional<std::string> owner_of(const Invocation& call, std::string_view flag) {
  // A named endpoint wins over the detected one. The flag is a parameter because clone names its
  // destination with `--to` and the other verbs use `--owner`. An empty result means that neither
  // was found, and the callers turn that into no_self.
  if (auto named = call.optional_text(flag)) return named;
  return home::detect_self_id(call.home());
}

// The store together with an owner whose id has already been parsed, so code that receives one
// need not check the id again.
struct Opened {
  context::ContextStore store;
  EndpointId owner;
};

// Fails with the finished line.
Result<Opened> open_for(const Invocation& call, const std::optional<std::string>& owner,
                        std::string_view what) {
  // The order decides which error is told: first a missing owner, then a store that does not open,
  // then a malformed id. Each failure text is already complete, code included, so callers print it
  // as it is.
  if (!owner) return fail("{}", no_self);
  auto store = context::ContextStore::open_or_init(call.home());
  if (!store) return fail("MONIC_FAIL: context store: {}", store.error());
  auto id = EndpointId::parse(*owner);
  // The text in `what` stands directly before the error, so it must bring its own separator.
  if (!id) return fail("MONIC_FAIL:{}: {}{}", *owner, what, id.error());
  return Opened{*std::move(store), *std::move(id)};
}

MonicRowJson row_of(const mail::MonicEntry& entry) {
  MonicRowJson row{.id = entry.name, .unreadable = !entry.monic};
  // Leaves triggers, text, origin and time empty, which the JSON shows as null.
  if (!entry.monic) return row;
  std::vector<TriggerJson> triggers;
  for (const Trigger& trigger : entry.monic->triggers)
    triggers.push_back({std::string(json::name_of(trigger.kind)), trigger.pattern, trigger.regex});
  // Set even when there are no triggers, so a readable monic without any shows [] and an
  // unreadable one shows null.
  row.triggers = std::move(triggers);
  row.text = entry.monic->text;
  row.origin = origin_phrase(entry.monic->origin);
  row.set_ms = entry.monic->set_ms;
  return row;
}

void print_entry(const mail::MonicEntry& entry) {
  // The record's content cannot be shown, so the line gives the two commands that get rid of it,
  // each with the id filled in.
  if (!entry.monic) {
    os::println(
        "  {0} — UNREADABLE record (never matches; replace it with: kiv endpoint monic update "
        "--target {0} --triggers '[…]', or drop it with: kiv endpoint monic remove --target {0})",
        entry.name);
    return;
  }
  os::println("  {} — {} ({})", entry.name, entry.monic->text, origin_phrase(entry.monic->origin));
  if (entry.monic->triggers.empty())
    os::println("      triggers: none — nothing can reveal this monic");
  // A sender trigger with pattern mallory and no regex reads "on sender matching text", followed
  // by the quoted pattern.
  for (const Trigger& trigger : entry.monic->triggers) {
    os::println("      on {} matching {} {}", kind_word(trigger.kind),
                trigger.regex ? "regex" : "text", text::quote(trigger.pattern));
  }
}

// Serves both the bare `monic` and `monic list`.
int cmd_monic_list(const Invocation& call) {
  const auto owner = owner_of(call, "--owner");
  const auto opened = open_for(call, owner, "");
  if (!opened) return failed("{}", opened.error().text);
  const auto entries = mail::list_monics(opened->store, opened->owner);
  if (!entries) return failed("MONIC_FAIL:{}: {}", *owner, entries.error());
  // Comes before the empty case, so an owner without monics still gets a whole document, with
  // "monics":[], and not the hint below.
  if (call.json()) {
    MonicListJson document{.owner = *owner};
    for (const auto& entry : *entries) document.monics.push_back(row_of(entry));
    return print_json(document);
  }
  if (entries->empty()) {
    os::println("{} holds no monics.", *owner);
    // Doubled braces print as single ones, since this is a format string; the trigger example
    // appears as ordinary JSON.
    os::println(
        "Write one with: kiv endpoint monic add --target <id> --triggers "
        "'[{{\"kind\":\"sender\",\"pattern\":\"<peer>\"}}]' <<< \"<body>\"");
    return 0;
  }
  os::println("monics {} holds:", *owner);
  for (const auto& entry : *entries) print_entry(entry);
  return 0;
}

int cmd_monic_remove(const Invocation& call) {
  const auto owner = owner_of(call, "--owner");
  const auto opened = open_for(call, owner, "");
  if (!opened) return failed("{}", opened.error().text);
  const std::string& target = call.text("--target");
  const auto removed = mail::remove_monic(opened->store, opened->owner, target);
  if (!removed) return failed("MONIC_FAIL:{}: {}: {}", *owner, target, removed.error());
  // Two results are nested here: the outer one says whether the removal could be carried out, the
  // inner one whether there was anything to remove. Finding nothing is told to the user but still
  // ends with 0, so repeating a removal does no harm to a script.
  if (*removed) {
    os::println("{} no longer holds the monic {}.", *owner, target);
  } else {
    os::println("{} held no monic {} — nothing to withdraw.", *owner, target);
  }
  return 0;
}

// Does not go through open_for, because it has two ids to parse and its errors name both ends of
// the copy.
int cmd_monic_clone(const Invocation& call) {
  const auto to = owner_of(call, "--to");
  if (!to) return failed("{}", no_self);
  const std::string& from = call.text("--from");
  auto store = context::ContextStore::open_or_init(call.home());
  if (!store) return failed("MONIC_FAIL: context store: {}", store.error());
  // Takes any error type, so that id errors and store errors share one wording, such as
  // "MONIC_FAIL: clone bob -> carol:" and the reason. It holds references to both names, which
  // outlive it.
  const auto clone_fail = [&](const auto& error) {
    return failed("MONIC_FAIL: clone {} -> {}: {}", from, *to, error);
  };
  const auto source = EndpointId::parse(from);
  if (!source) return clone_fail(source.error());
  const auto destination = EndpointId::parse(*to);
  if (!destination) return clone_fail(destination.error());
  // An absent target is what asks for every monic. `--all` is not read here; the command's
  // declaration demands either it or a target, and refuses the two together.
  const auto cloned = mail::clone_monics(
      *store, *source, *destination,
      {.only = call.optional_text("target"), .overwrite = call.has("--overwrite")});
  if (!cloned) return clone_fail(cloned.error());

  MonicCloneJson document{.from = from, .to = *to};
  // Both branches are vectors of the same type, so the conditional yields the chosen vector itself
  // and push_back changes the document, not a copy.
  for (const auto& monic : *cloned)
    (monic.kept ? document.kept_existing : document.copied).push_back(monic.id);
  if (call.json()) return print_json(document);
  // The two groups are told separately and an empty one is passed over. If the source had nothing,
  // neither appears and the last message says so.
  if (!document.copied.empty()) {
    os::println("{} inherited {} monic(s) from {}, marked as inherited:", *to,
                document.copied.size(), from);
    for (const std::string& id : document.copied) os::println("  {}", id);
  }
  if (!document.kept_existing.empty()) {
    os::println(
        "{} already held {} monic(s) under those ids, kept as-is (--overwrite replaces them):", *to,
        document.kept_existing.size());
    for (const std::string& id : document.kept_existing) os::println("  {}", id);
  }
  if (cloned->empty()) os::println("{} holds no monic to copy — {} is unchanged.", from, *to);
  return 0;
}

// Writing: `add` creates and `update` replaces, so that a slip cannot change a note unasked.

Result<std::vector<MonicSpecJson>> specs_of(const Invocation& call, const std::string& input) {
  // In a batch the input is JSON that holds whole monics; otherwise it is the body of a single
  // monic, whose id and triggers come from the options.
  if (call.has("--batch")) {
    auto specs = json::read<std::vector<MonicSpecJson>>(input);
    if (!specs) {
      return fail(
          "MONIC_BATCH: --batch reads stdin as a JSON array of monics, e.g. "
          "[{{\"id\":\"note-1\",\"triggers\":[…],\"text\":\"…\"}}] — {}",
          specs.error());
    }
    // Refused here because the loop in monic_write would run zero times and the command would
    // report success without having written anything.
    if (specs->empty())
      return fail("MONIC_BATCH: the payload is an empty array — nothing to write");
    return specs;
  }
  const auto target = call.optional_text("--target");
  const auto triggers_text = call.optional_text("--triggers");
  if (!target || !triggers_text)
    return fail("MONIC_USAGE: --target and --triggers are required without --batch");
  // An empty array passes: it makes a monic without triggers, which write_one points out but does
  // not refuse.
  auto triggers = json::read<std::vector<Trigger>>(*triggers_text);
  if (!triggers) {
    return fail(
        "MONIC_TRIGGERS: --triggers must be a JSON array of matchers, e.g. "
        "[{{\"kind\":\"sender\",\"pattern\":\"mallory\"}}] — {}",
        triggers.error());
  }
  // The outer braces make a vector of one element, the inner ones fill that element's id, triggers
  // and text in the order of its fields. The body goes in as it was read, with no trimming here.
  return std::vector<MonicSpecJson>{{*target, *std::move(triggers), input}};
}

// Whether it was written, saying why not.
bool write_one(const Opened& opened, MonicSpecJson spec, bool adding) {
  using Kind = mail::MonicWrite::Kind;
  const std::string& owner = opened.owner.str();
  const std::string id = spec.id;
  // Must be noted before the triggers are moved into the monic below, since a moved-from vector no
  // longer tells whether it had been empty.
  const bool no_triggers = spec.triggers.empty();
  // Monics written by this path are marked manual, which the list shows as "written here". The
  // time is taken for each monic, so those of one batch may differ.
  const Monic monic{.id = spec.id,
                    .triggers = std::move(spec.triggers),
                    .text = spec.text,
                    .set_ms = os::now_ms(),
                    .origin = mail::MonicOrigin::manual};
  const auto outcome = mail::write_monic(opened.store, opened.owner, monic, adding);
  // This is the case where there is no outcome at all. A write that has an outcome but also an
  // error is handled after the switch.
  if (!outcome) {
    os::eprintln("MONIC_FAIL:{}: {}: {}", owner, id, outcome.error());
    return false;
  }
  // Three kinds are refusals: each prints a line on stderr that names the command to use instead,
  // and returns false. The other two go on to the code below.
  switch (outcome->kind) {
    // Shows the text already held, quoted, so the user can judge what an update would replace.
    case Kind::held:
      os::eprintln(
          "MONIC_EXISTS:{0}: already holds the monic {1}: {2} — replace it with: kiv endpoint "
          "monic update --target {1} --triggers '[…]'",
          owner, id, text::quote(outcome->held_text));
      return false;
    case Kind::held_unreadable:
      os::eprintln(
          "MONIC_UNREADABLE:{0}: holds an UNREADABLE record under {1} — its content cannot be "
          "read for you to judge what replacing it would cost, so replace it deliberately with: "
          "kiv endpoint monic update --target {1} --triggers '[…]', or drop it with: kiv endpoint "
          "monic remove --target {1}",
          owner, id);
      return false;
    case Kind::absent:
      os::eprintln(
          "MONIC_ABSENT:{0}: holds no monic {1} to replace — write the first one with: kiv "
          "endpoint monic add --target {1} --triggers '[…]'",
          owner, id);
      return false;
    // From here on these two kinds are told apart by outcome->error, not by the kind.
    case Kind::written:
    case Kind::unsaved: break;
  }
  // The two notes come before the error is looked at, so they are shown for both remaining kinds.
  if (outcome->replaced_unreadable) os::println("(replacing an unreadable record under {})", id);
  if (no_triggers) os::println("(monic {} has no triggers — nothing will reveal it)", id);
  if (outcome->error) {
    os::eprintln("MONIC_FAIL:{}: {}: {}", owner, id, *outcome->error);
    return false;
  }
  os::println("{} now holds the monic {}: {}", owner, id, monic.text);
  return true;
}

int monic_write(const Invocation& call, bool adding) {
  const auto owner = owner_of(call, "--owner");
  // Tested before stdin is read, so a call without an owner fails at once and does not first wait
  // for input.
  if (!owner) return failed("{}", no_self);
  auto store = context::ContextStore::open_or_init(call.home());
  if (!store) return failed("MONIC_FAIL: context store: {}", store.error());
  const auto input = os::read_text_to_end(STDIN_FILENO);
  if (!input) return failed("MONIC_STDIN: could not read the body from stdin: {}", input.error());
  // The whole payload is parsed before the first write, so one malformed element stops the entire
  // batch with nothing written. After this point the monics are handled one by one, and a failure
  // does not undo those already written.
  auto specs = specs_of(call, *input);
  if (!specs) return failed("{}", specs.error().text);
  // Parsed once, but a bad id is reported inside the loop, so each monic of the batch gets its own
  // line. A faulty payload is therefore reported ahead of a faulty owner.
  const auto id = EndpointId::parse(*owner);
  bool all_written = true;
  for (MonicSpecJson& spec : *specs) {
    if (!id) {
      os::eprintln("MONIC_FAIL:{}: {}: {}", *owner, spec.id, id.error());
      all_written = false;
      continue;
    }
    const Opened opened{*store, *id};
    // write_one stands on the left so that it runs even after an earlier failure; the other way
    // round, && would skip it. If the second of three monics is refused, the third is still
    // written and the result stays false, giving exit code 1.
    all_written = write_one(opened, std::move(spec), adding) && all_written;
  }
  return all_written ? 0 : 1;
}

// True asks for a new monic and refuses an id already held; false, in the update below, asks for a
// replacement and refuses an id not held.
int cmd_monic_add(const Invocation& call) { return monic_write(call, true); }
int cmd_monic_update(const Invocation& call) { return monic_write(call, false); }

// Adds the same option to each command that works on one owner, with a help text that fits it. The
// command is taken by value and moved through the builder, so the caller must use the returned
// one.
Command owner_option(Command command, std::string_view help) {
  return std::move(command).option("--owner", help, {.value_name = "OWNER"});
}

constexpr std::string_view write_owner_help =
    "Whose mind to write in (auto-detected from the session if omitted)";
constexpr std::string_view batch_help =
    "Read several whole monics from stdin as a JSON array instead of one body. Each element "
    "carries its own id, triggers and text";

// Gives `add` and `update` the same options, so they differ in their texts and handler alone. The
// conflicts and required_unless entries leave two valid forms: `--batch` by itself, or `--target`
// together with `--triggers`. The handler is a plain function pointer, which cannot carry the
// adding flag, hence the two small functions around monic_write.
Command write_command(std::string_view name, std::string_view about, std::string_view details,
                      std::string_view target_help, std::string_view triggers_help,
                      int (*handler)(const Invocation&)) {
  return owner_option(Command(name, about)
                          .details(details)
                          .option("--target", target_help,
                                  {.value_name = "TARGET",
                                   .conflicts = {"--batch"},
                                   .required_unless = "--batch"})
                          .option("--triggers", triggers_help,
                                  {.value_name = "TRIGGERS",
                                   .conflicts = {"--batch"},
                                   .required_unless = "--batch"})
                          .flag("--batch", batch_help),
                      write_owner_help)
      .after_help(mail::trigger_kinds)
      .runs(handler);
}

}  // namespace

// The names declared here must match the strings that the handlers ask for. In `clone` the monic
// id is a positional called "target", without dashes, while `add`, `update` and `remove` use the
// option "--target". The bare command and `list` share a handler, so both need the owner option.
Command endpoint_monic_command() {
  return owner_option(
             Command("monic",
                     "Reactionary strings which reveal helpful context when detected in this "
                     "endpoint's session")
                 .details(
                     "A monic is a set of triggers plus a body, revealed when something in the "
                     "session matches a trigger. Triggers can watch the sender of a message, its "
                     "content or a custom payload, so classifying a peer is one thing a monic can "
                     "do. Monics live in the agent's own mind and travel with it. Bare `monic` "
                     "lists them."),
             "Whose monics to list (auto-detected from the session if omitted)")
      .arguments_exclude_subcommands()
      .after_help(mail::trigger_kinds)
      .runs(cmd_monic_list)
      .subcommand(
          owner_option(
              Command("list", "List the monics this endpoint holds (the bare `monic` view)")
                  .details("A record that is present but unreadable is listed under its own id "
                           "and marked unreadable: delivery reads it as never having matched "
                           "anything, and this view is where it stays findable and fixable."),
              "Whose monics to list (auto-detected from the session if omitted)")
              .runs(cmd_monic_list))
      .subcommand(write_command(
          "add", "Write a monic this endpoint does not hold yet",
          "The body is read from stdin. It refuses when the id is already taken, because "
          "replacing an existing monic is `update`: a mistyped id or a re-run script cannot "
          "quietly change one. `--batch` writes several at once from one stdin payload.",
          "The id of the monic to write",
          "The trigger set: a JSON array of matchers, e.g. "
          "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
          "substring unless you add `\"regex\":true`",
          cmd_monic_add))
      .subcommand(write_command(
          "update", "Replace a monic this endpoint holds",
          "The body is read from stdin. It refuses when there is none under that id (writing a "
          "first one is `add`). A monic is stated whole, so an update replaces the record rather "
          "than amending it. `--batch` replaces several at once.",
          "The id of the monic to replace",
          "The new trigger set: a JSON array of matchers, e.g. "
          "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
          "substring unless you add `\"regex\":true`",
          cmd_monic_update))
      .subcommand(owner_option(Command("remove", "Withdraw a monic this endpoint holds")
                                   .details("Removing one that was never there is not an error.")
                                   .required_option("--target", "The id of the monic to withdraw",
                                                    {.value_name = "TARGET"}),
                               write_owner_help)
                      .runs(cmd_monic_remove))
      .subcommand(
          Command("clone", "Copy monics from another endpoint's mind into this one")
              .details("Name a monic id to copy one, or `--all` for every one the source holds. "
                       "A record the destination already holds is kept and reported, never "
                       "silently replaced, unless `--overwrite` asks to replace it. Copies are "
                       "marked as inherited, so the destination can tell its own monics from "
                       "those it was given.")
              .optional_positional("target", "The one monic id to copy (omit with --all)",
                                   {.value_name = "TARGET", .required_unless = "--all"})
              .flag("--all", "Copy every monic the source holds", {.conflicts = {"target"}})
              .required_option("--from", "The endpoint to copy FROM", {.value_name = "FROM"})
              .option("--to",
                      "The endpoint to copy INTO (auto-detected from the session if omitted)",
                      {.value_name = "TO"})
              .flag("--overwrite", "Replace destination records instead of keeping them")
              .runs(cmd_monic_clone));
}

}  // namespace kiv::cli
