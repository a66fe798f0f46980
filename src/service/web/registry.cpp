/*
 * Keeps the list of sources handed out over the web, stored as one JSON file under the home. The
 * add methods check the path, have allocate_name pick a served name, then record the entry, the
 * name's owner and the name's counter together; validate demands that the three agree, after a
 * load and before a save. Entries come and go, but owners and counters stay, so a name given to
 * one source is not later given to another. Changes are made in memory and reach the disk only
 * when the caller runs save_at.
 */
#include "service/web/registry.h"

#include <algorithm>
#include <limits>

#include "base/crypto/random.h"
#include "base/json/shape.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/utf8.h"
#include "core/home/web_root.h"
#include "core/protocol/web_names.h"
#include "service/web/served_names.h"

namespace kiv::web {
namespace {

template <class T>
bool holds(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

Error invalid_data(std::string_view text) {
  return Error{ErrorKind::invalid_data, std::string(text)};
}

// Splits a path into the parts that count in a comparison. Empty parts, such as the one after a
// trailing slash, and "." are dropped, so "/srv/./docs/" and "/srv/docs" give the same list. A
// ".." is kept, since dropping it would change what the path names.
std::vector<std::string> components(const Path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// Compares b with max - a because a + b could wrap: 10 plus the largest value would become 9, and
// a very long ttl would look long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A missing source is named, since the user reads the error far from where they typed it.
Result<ServedKind> kind_on_disk(const Path& path) {
  const os::FileInfo info = KIV_TRY(with_context(path.native(), os::file_info(path)));
  if (info.type == os::FileType::directory) return ServedKind::dir;
  if (info.type == os::FileType::regular) return ServedKind::file;
  return fail(ErrorKind::invalid_input, "served source must be a regular file or directory");
}

// For adapter "chat", "/srv/adapters/chat/web" passes and "/srv/adapters/chat/web/img" does not:
// the three parts must be the last ones.
bool ends_with_adapter_root(const Path& path, std::string_view adapter) {
  const auto parts = components(path);
  return parts.size() >= 3 && parts[parts.size() - 3] == "adapters" &&
         parts[parts.size() - 2] == adapter && parts.back() == "web";
}

// Tells whether a counter accounts for a served name. Either the name was itself requested and has
// a counter, or it is a numbered form of a name that has one. "report~2.pdf" splits into base
// "report.pdf" and number 2, and passes if the counter of "report.pdf" is 3 or more, as the
// counter is the next number to try. Without this, a lost counter could go unnoticed.
bool history_is_counted(const ServingRegistry& registry, const std::string& name) {
  if (registry.next_suffix.contains(name)) return true;
  const auto dot = name.rfind('.');
  // A dot at position 0 does not start an extension: ".env" is all stem, while "a.tar.gz" splits
  // into "a.tar" and ".gz".
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string_view stem = std::string_view(name).substr(0, has_extension ? dot : name.size());
  const std::string_view extension = has_extension ? std::string_view(name).substr(dot) : "";
  const auto tilde = stem.rfind('~');
  if (tilde == std::string_view::npos) return false;
  const auto number = text::parse_unsigned(stem.substr(tilde + 1));
  if (!number) return false;
  const std::string base = std::string(stem.substr(0, tilde)) + std::string(extension);
  const auto counter = registry.next_suffix.find(base);
  return *number >= 1 && counter != registry.next_suffix.end() && *number < counter->second;
}

// Checks the entries against each other and against the name history. Ids, served names, paths and
// adapters must each be unique, with paths compared by same_path, so "/a/b" and "/a/./b" count as
// duplicates.
Result<> validate_entries(const ServingRegistry& registry) {
  std::vector<std::string> adapters;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  std::vector<const Path*> paths;
  const Error inconsistent = invalid_data("inconsistent serving registry entry");
  for (const ServedEntry& entry : registry.entries) {
    if (entry.adapter) {
      // Called only for its check of the adapter name; the path it returns is not used.
      auto checked = home::adapter_web_dir_in(Path(), *entry.adapter);
      if (!checked) return fail(invalid_data(checked.error().text));
      if (holds(adapters, *entry.adapter) || !ends_with_adapter_root(entry.path, *entry.adapter)) {
        return fail(invalid_data("inconsistent adapter served root"));
      }
      adapters.push_back(*entry.adapter);
    }
    const bool seen_path =
        std::ranges::any_of(paths, [&](const Path* p) { return same_path(*p, entry.path); });
    if (entry.id.empty() || holds(ids, entry.id) || holds(names, entry.served_name) || seen_path ||
        !is_lexically_normal(entry.path)) {
      return fail(inconsistent);
    }
    ids.push_back(entry.id);
    names.push_back(entry.served_name);
    paths.push_back(&entry.path);
    // The history must name this same source and kind as the owner. The reverse is not required:
    // an owner without an entry is the normal state after a removal.
    const auto owner = registry.name_owners.find(entry.served_name);
    if (owner == registry.name_owners.end() || !same_path(owner->second.path, entry.path) ||
        owner->second.kind != entry.kind) {
      return fail(inconsistent);
    }
    // A short alias belongs to adapters alone, and an adapter's root is a directory. The
    // reserved-name test applies only when the name is an alias.
    if (!entry.adapter && entry.short_alias) return fail(inconsistent);
    if (entry.adapter &&
        (entry.kind != ServedKind::dir ||
         (entry.short_alias && protocol::is_reserved_web_facet(entry.served_name)))) {
      return fail(inconsistent);
    }
  }
  return {};
}

// find looks at served names as well as ids, so a new id also differs from the served names in use
// and a lookup by it cannot land on another entry.
std::string fresh_id(const ServingRegistry& registry) {
  while (true) {
    std::string id = crypto::mint_uuid_v4();
    if (!registry.find(id)) return id;
  }
}

}  // namespace

// Without a ttl an entry does not expire. The end is exclusive: registered at 1000 with a ttl of
// 500, it is live at 1499 and expired at 1500.
bool ServedEntry::expired_at(std::uint64_t now_ms) const {
  return ttl_ms && now_ms >= saturating_add(registered_at_ms, *ttl_ms);
}

// Asks only for an absolute path without "..". A "." or a doubled slash passes, because same_path
// ignores them. The disk is not consulted, so symlinks are not resolved.
bool is_lexically_normal(const Path& path) {
  if (!path.is_absolute()) return false;
  return std::ranges::none_of(path, [](const Path& part) { return part.native() == ".."; });
}

bool same_path(const Path& a, const Path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

// Compares whole components, not characters: "/a/bc" is not under "/a/b", while "/a/b" counts as
// lying under itself.
bool lies_under(const Path& path, const Path& dir) {
  const auto inner = components(path);
  const auto outer = components(dir);
  return path.is_absolute() == dir.is_absolute() && inner.size() >= outer.size() &&
         std::equal(outer.begin(), outer.end(), inner.begin());
}

Path serving_registry_file_in(const Path& home) { return home / "serve" / "registry"; }
Path serve_snapshots_dir_in(const Path& home) { return home / "serve" / "snapshots"; }

// A missing file is an empty registry, which is how a new home starts. Other read errors, bad JSON
// and a failed validate are returned, so that a caller does not go on with an empty list and save
// it over existing data.
Result<ServingRegistry> ServingRegistry::load_at(const Path& file) {
  auto bytes = os::read_file(file);
  if (!bytes) {
    if (bytes.error().kind != ErrorKind::not_found) return fail(bytes.error());
    // The read also reports not_found for a symlink whose target is gone. If the name itself still
    // exists, the error is passed on instead of being taken for a new home.
    auto link = os::link_info(file);
    if (!link && link.error().kind == ErrorKind::not_found) return ServingRegistry{};
    if (!link) return fail(link.error());
    return fail(bytes.error());
  }
  auto registry = json::read<ServingRegistry>(*bytes);
  if (!registry) return fail(invalid_data(registry.error().text));
  KIV_TRY(registry->validate());
  return registry;
}

// Validates first, so an inconsistent registry leaves the file on disk as it was. Paths are tested
// for UTF-8 because they are written as JSON strings, while a native path may hold other bytes.
Result<> ServingRegistry::save_at(const Path& file) const {
  KIV_TRY(validate());
  for (const ServedEntry& entry : entries) {
    if (!text::is_valid_utf8(entry.path.native())) {
      return fail(invalid_data("a served path is not UTF-8"));
    }
  }
  for (const auto& [name, owner] : name_owners) {
    if (!text::is_valid_utf8(owner.path.native())) {
      return fail(invalid_data("a served path is not UTF-8"));
    }
  }
  return os::atomic_write(file, json::write_pretty(*this),
                          {.durable = true, .create_parents = true});
}

// The counters are checked before the names because history_is_counted relies on them. A counter
// starts at 1 and its name must have an owner, which holds after an allocation: the requested name
// was either free and is now owned, or was owned already.
Result<> ServingRegistry::validate() const {
  if (schema_version != 1) return fail(invalid_data("unsupported serving registry schema"));
  for (const auto& [name, counter] : next_suffix) {
    if (!valid_name(name) || counter < 1 || !name_owners.contains(name)) {
      return fail(invalid_data("invalid serving allocation counter"));
    }
  }
  for (const auto& [name, owner] : name_owners) {
    if (!valid_name(name) || !is_lexically_normal(owner.path)) {
      return fail(invalid_data("invalid historical served name or source"));
    }
    if (!history_is_counted(*this, name)) {
      return fail(invalid_data("served-name history is missing its allocation counter"));
    }
  }
  return validate_entries(*this);
}

// The pointer leads into entries and is good only until that vector changes.
const ServedEntry* ServingRegistry::find_path(const Path& path) const {
  const auto found =
      std::ranges::find_if(entries, [&](const ServedEntry& e) { return same_path(e.path, path); });
  return found == entries.end() ? nullptr : &*found;
}

// A served name wins over an id when the key matches both. As with find_path, the pointer does not
// outlive a change to entries.
const ServedEntry* ServingRegistry::find(std::string_view key) const {
  auto found =
      std::ranges::find_if(entries, [&](const ServedEntry& e) { return e.served_name == key; });
  if (found == entries.end()) {
    found = std::ranges::find_if(entries, [&](const ServedEntry& e) { return e.id == key; });
  }
  return found == entries.end() ? nullptr : &*found;
}

// Picks a name without changing the registry; the caller must store the returned counter under the
// requested name and record the owner. If /a/report.txt owns "report.txt" with counter 1 and
// /b/report.txt asks for it, number 1 is tried and, if free, returned with counter 2. When
// /b/report.txt asks again after its entry was removed, it gets that numbered name back and the
// counter stays 2.
Result<std::pair<std::string, std::uint64_t>> ServingRegistry::allocate_name(
    const std::string& requested, const Path& path, ServedKind kind) const {
  const auto counted = next_suffix.find(requested);
  const std::uint64_t counter = counted == next_suffix.end() ? 1 : counted->second;
  const auto owns = [&](const NameOwner& owner) {
    return owner.kind == kind && same_path(owner.path, path);
  };
  const auto taken = name_owners.find(requested);
  if (taken == name_owners.end() || owns(taken->second)) return std::pair{requested, counter};
  // Looks for a numbered form of the requested name that this source already owns, so that its old
  // links work again. The lowest number wins, which keeps the choice independent of the map's
  // order.
  const std::string* held = nullptr;
  std::uint64_t held_number = 0;
  for (const auto& [name, owner] : name_owners) {
    if (!owns(owner)) continue;
    const auto number = number_of(name, requested);
    if (number && (!held || *number < held_number)) {
      held = &name;
      held_number = *number;
    }
  }
  if (held) return std::pair{*held, counter};
  // A numbered name can already be owned because it was once requested outright, so the loop moves
  // on to the next number. Stopping at the largest value keeps n + 1 from wrapping to 0, which
  // validate refuses as a counter.
  for (std::uint64_t n = counter;; ++n) {
    if (n == std::numeric_limits<std::uint64_t>::max()) {
      return fail("served-name suffix counter exhausted");
    }
    std::string name = numbered_name(requested, n);
    if (!name_owners.contains(name)) return std::pair{std::move(name), n + 1};
  }
}

// Steps that can fail come before the first change, so a failed add leaves the registry as it was.
// The new entry gets no ttl and no audience; scope_entry sets those afterwards.
Result<ServedEntry> ServingRegistry::add_reference(const Path& path,
                                                   std::optional<std::string> name,
                                                   std::optional<std::string> origin,
                                                   std::uint64_t now_ms) {
  if (!is_lexically_normal(path)) {
    return fail(ErrorKind::invalid_input,
                "served source must be an absolute, lexically normalized path");
  }
  // A path has at most one entry. The existing one is returned unchanged, even if another name or
  // origin was passed, so callers that care must compare.
  if (const ServedEntry* existing = find_path(path)) return *existing;
  std::string requested;
  if (name) {
    requested = *std::move(name);
  } else {
    // The default name is the last component. If that is not UTF-8, the request stays empty and is
    // left to valid_name.
    const auto parts = components(path);
    if (!parts.empty() && text::is_valid_utf8(parts.back())) requested = parts.back();
  }
  if (!valid_name(requested)) return fail(ErrorKind::invalid_input, "invalid served name");
  const ServedKind kind = KIV_TRY(kind_on_disk(path));
  auto [served_name, counter] = KIV_TRY(allocate_name(requested, path, kind));
  ServedEntry entry{.id = fresh_id(*this),
                    .kind = kind,
                    .path = path,
                    .served_name = served_name,
                    .registered_at_ms = now_ms,
                    .origin = std::move(origin)};
  // These three go together: validate refuses an entry whose name has no matching owner, and an
  // owned name that no counter covers.
  next_suffix[requested] = counter;
  name_owners[served_name] = NameOwner{path, kind};
  entries.push_back(entry);
  return entry;
}

// The snapshot path must not have an entry yet, as it is not looked up here and validate refuses
// two entries for one path. write_snapshot_in provides such paths. Since the owner is the snapshot
// and not the original file, attaching a file twice under one name gives the second copy a
// numbered name.
Result<ServedEntry> ServingRegistry::add_attachment(const Path& snapshot, const std::string& name,
                                                    std::optional<std::string> origin,
                                                    std::uint64_t ttl_ms,
                                                    std::optional<std::string> audience,
                                                    std::uint64_t now_ms) {
  if (!is_lexically_normal(snapshot)) {
    return fail(ErrorKind::invalid_input,
                "attachment snapshot must be an absolute, lexically normalized path");
  }
  if (!valid_name(name)) return fail(ErrorKind::invalid_input, "invalid served name");
  const os::FileInfo info = KIV_TRY(os::file_info(snapshot));
  if (info.type != os::FileType::regular) {
    return fail(ErrorKind::invalid_input, "attachment snapshot must be a regular file");
  }
  auto [served_name, counter] = KIV_TRY(allocate_name(name, snapshot, ServedKind::attachment));
  ServedEntry entry{.id = fresh_id(*this),
                    .kind = ServedKind::attachment,
                    .path = snapshot,
                    .served_name = served_name,
                    .registered_at_ms = now_ms,
                    .ttl_ms = ttl_ms,
                    .audience = std::move(audience),
                    .origin = std::move(origin)};
  next_suffix[name] = counter;
  name_owners[served_name] = NameOwner{snapshot, ServedKind::attachment};
  entries.push_back(entry);
  return entry;
}

// Replaces ttl and audience even when they are empty, so passing no ttl makes the entry permanent
// and passing no audience clears it. The origin is replaced only when one is given.
std::optional<ServedEntry> ServingRegistry::scope_entry(std::string_view key,
                                                        std::optional<std::uint64_t> ttl_ms,
                                                        std::optional<std::string> audience,
                                                        std::optional<std::string> origin) {
  // The cast is valid because this method is not const, so the entry that find points to is not
  // const either.
  auto* entry = const_cast<ServedEntry*>(find(key));
  if (!entry) return std::nullopt;
  entry->ttl_ms = ttl_ms;
  entry->audience = std::move(audience);
  if (origin) entry->origin = std::move(origin);
  return *entry;
}

std::optional<ServedEntry> ServingRegistry::remove(std::string_view key) {
  const ServedEntry* entry = find(key);
  if (!entry) return std::nullopt;
  // Copied before the erase, which shifts later entries into this slot. The name's owner and
  // counter are left alone, so the name stays reserved for this source.
  ServedEntry removed = *entry;
  entries.erase(entries.begin() + (entry - entries.data()));
  return removed;
}

std::vector<ServedEntry> ServingRegistry::reap_expired(std::uint64_t now_ms) {
  std::vector<ServedEntry> reaped;
  // std::erase_if tests each entry once, so copying inside the test gives each expired entry
  // exactly once.
  std::erase_if(entries, [&](const ServedEntry& entry) {
    if (!entry.expired_at(now_ms)) return false;
    reaped.push_back(entry);
    return true;
  });
  return reaped;
}

// Registers a path the user mentioned in an input, for one audience and a fixed lifetime. A path
// that is not on disk gives MissingInput as a value, so callers can tell it from a refusal. A live
// entry from earlier input is reused without extending its time, and an expired one can be
// replaced only through a different receipt.
Result<std::variant<ServedEntry, MissingInput>> ServingRegistry::add_input_reference(
    const Path& path, const std::string& receipt_id, const std::string& audience,
    std::uint64_t received_at_ms, std::uint64_t now_ms) {
  const auto invalid = [] { return fail(ErrorKind::invalid_input, "INPUT_PATH_INVALID"); };
  const bool blank_audience = audience.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!is_lexically_normal(path) || receipt_id.empty() || blank_audience) return invalid();
  auto info = os::file_info(path);
  if (!info && info.error().kind == ErrorKind::not_found) return MissingInput{};
  if (!info) {
    return fail(Error{info.error().kind, fmt::format("INPUT_PATH_METADATA: {}", info.error())});
  }
  if (info->type != os::FileType::regular && info->type != os::FileType::directory) {
    return invalid();
  }
  const std::string origin = "user-input:" + receipt_id;
  if (const ServedEntry* existing = find_path(path)) {
    // The path may already be served on other terms, for instance to another audience or as an
    // adapter's root. Reusing or rescoping such an entry would change who can read it or for how
    // long, so any difference is a conflict.
    const bool compatible = existing->origin && existing->origin->starts_with("user-input:") &&
                            existing->audience == audience &&
                            existing->ttl_ms == input_reference_ttl_ms && !existing->adapter &&
                            existing->kind != ServedKind::attachment;
    if (!compatible) return fail(ErrorKind::permission_denied, "INPUT_PATH_SCOPE_CONFLICT");
    if (!existing->expired_at(now_ms)) return *existing;
    // The same receipt cannot renew its own grant; otherwise repeating a request would keep the
    // path served for good.
    if (existing->origin == origin) return fail(ErrorKind::permission_denied, "INPUT_PATH_EXPIRED");
    // The id is copied because it lives inside the entry being erased. The pointer must not be
    // used after this.
    remove(std::string(existing->id));
  }
  // The lifetime runs from receipt, not from registration, so an old input may already be too
  // late. The earlier of the two times is taken, so a receipt time in the future cannot lengthen
  // the grant.
  const std::uint64_t registered = std::min(received_at_ms, now_ms);
  if (now_ms >= saturating_add(registered, input_reference_ttl_ms)) {
    return fail(ErrorKind::permission_denied, "INPUT_PATH_EXPIRED");
  }
  auto added = add_reference(path, std::nullopt, origin, registered);
  // The path can vanish between the check above and the one in add_reference; that too counts as
  // missing, not as a failure.
  if (!added && added.error().kind == ErrorKind::not_found) return MissingInput{};
  if (!added) {
    return fail(
        Error{added.error().kind, fmt::format("INPUT_PATH_REGISTRATION: {}", added.error())});
  }
  auto scoped = scope_entry(added->id, input_reference_ttl_ms, audience, std::nullopt);
  if (!scoped) return fail("INPUT_PATH_REGISTRATION_LOST");
  return *std::move(scoped);
}

// Registers an adapter's web directory, with at most one root per adapter. Repeating the call for
// the same adapter and path returns the existing entry as it stands, even if the short path
// differs.
Result<ServedEntry> ServingRegistry::add_adapter(const Path& web_root, const std::string& adapter,
                                                 const std::optional<std::string>& short_path,
                                                 std::uint64_t now_ms) {
  KIV_TRY(home::adapter_web_dir_in(Path(), adapter));
  if (!is_lexically_normal(web_root) || !ends_with_adapter_root(web_root, adapter)) {
    return fail(ErrorKind::invalid_input,
                "adapter web root must be its core-owned adapters/<adapter>/web directory");
  }
  if (short_path && (!valid_name(*short_path) || protocol::is_reserved_web_facet(*short_path))) {
    return fail(ErrorKind::invalid_input,
                "adapter.web_short_path must be a safe, non-reserved served name");
  }
  if (const ServedEntry* existing = find_path(web_root)) {
    if (existing->adapter == adapter) return *existing;
    return fail(ErrorKind::already_exists,
                "adapter web directory is already registered by another owner");
  }
  if (std::ranges::any_of(entries, [&](const ServedEntry& e) { return e.adapter == adapter; })) {
    return fail(ErrorKind::already_exists, "adapter already has a served root");
  }
  const os::FileInfo info = KIV_TRY(os::file_info(web_root));
  if (info.type != os::FileType::directory) {
    return fail(ErrorKind::invalid_input, "adapter web root must be a directory");
  }
  // Without a short path the adapter's name is requested. Either may come back numbered if another
  // source owns it, so callers should read served_name from the result.
  ServedEntry entry =
      KIV_TRY(add_reference(web_root, short_path.value_or(adapter), std::nullopt, now_ms));
  entry.adapter = adapter;
  entry.short_alias = short_path.has_value();
  // add_reference returned a copy, so the stored entry needs the same marks. It is the last one,
  // because find_path found nothing for this path and a new entry was therefore appended.
  entries.back().adapter = adapter;
  entries.back().short_alias = entry.short_alias;
  return entry;
}

// Copies the source under a fresh UUID, so later edits to the original do not reach what is
// served. The registry is not touched; the caller passes the result to add_attachment.
Result<Snapshot> write_snapshot_in(const Path& home, const Path& source) {
  const os::FileInfo info = KIV_TRY(os::file_info(source));
  if (info.type != os::FileType::regular) {
    return fail(ErrorKind::invalid_input, "an attachment must be a regular file");
  }
  const Path directory = serve_snapshots_dir_in(home);
  KIV_TRY(os::create_directories(directory));
  const Path snapshot = directory / crypto::mint_uuid_v4();
  KIV_TRY(os::copy_file(source, snapshot));
  // The size is taken from the copy, as the source may have changed since it was checked.
  const os::FileInfo copied = KIV_TRY(os::file_info(snapshot));
  return Snapshot{snapshot, copied.size};
}

const json::Names<ServedKind>& shape_of(json::For<ServedKind>) {
  static const json::Names<ServedKind> names{
      {ServedKind::file, "file"}, {ServedKind::dir, "dir"}, {ServedKind::attachment, "attachment"}};
  return names;
}

// These keys are the stored format. deny_unknown makes a load fail on a key not listed here, so
// adding a field makes new files unreadable to a program without it. short_alias has a default and
// may be left out.
const json::Shape<ServedEntry>& shape_of(json::For<ServedEntry>) {
  static const auto shape =
      json::Shape<ServedEntry>{
          json::required("id", &ServedEntry::id),
          json::required("kind", &ServedEntry::kind),
          json::required("path", &ServedEntry::path),
          json::required("served_name", &ServedEntry::served_name),
          json::required("registered_at_ms", &ServedEntry::registered_at_ms),
          json::nullable("ttl_ms", &ServedEntry::ttl_ms),
          json::nullable("audience", &ServedEntry::audience),
          json::nullable("origin", &ServedEntry::origin),
          json::nullable("adapter", &ServedEntry::adapter),
          json::defaulted("short_alias", &ServedEntry::short_alias),
      }
          .deny_unknown();
  return shape;
}

const json::Shape<NameOwner>& shape_of(json::For<NameOwner>) {
  static const auto shape =
      json::Shape<NameOwner>{
          json::required("path", &NameOwner::path),
          json::required("kind", &NameOwner::kind),
      }
          .deny_unknown();
  return shape;
}

// The name history is required along with the entries: a file without it is refused rather than
// loaded with its reserved names forgotten.
const json::Shape<ServingRegistry>& shape_of(json::For<ServingRegistry>) {
  static const auto shape =
      json::Shape<ServingRegistry>{
          json::required("schema_version", &ServingRegistry::schema_version),
          json::required("entries", &ServingRegistry::entries),
          json::required("next_suffix", &ServingRegistry::next_suffix),
          json::required("name_owners", &ServingRegistry::name_owners),
      }
          .deny_unknown();
  return shape;
}

}  // namespace kiv::web
