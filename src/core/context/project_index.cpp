#include "core/context/project_index.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "base/text/split.h"
#include "core/context/layout.h"

namespace kiv::context {
namespace {

using Outcome = IndexRead::Outcome;

template <class Entry>
const Entry* find_in(const std::map<std::string, Entry>& entries, const std::string& key) {
  const auto found = entries.find(key);
  return found == entries.end() ? nullptr : &found->second;
}

// The schema is looked at first: another version's records need not read as ours.
Result<IndexRead> load_index(const Path& path) {
  json::Value document = KIV_TRY(json::parse(KIV_TRY(os::read_text_file(path))));
  const auto schema = document["schema"].as_u64();
  if (!schema) return fail(ErrorKind::invalid_data, "no schema field");
  if (*schema != index_schema) {
    return IndexRead{.outcome = Outcome::wrong_schema, .found_schema = *schema};
  }
  ProjectIndex index = KIV_TRY(json::from_value<ProjectIndex>(std::move(document)));
  return IndexRead{.outcome = Outcome::loaded, .index = std::move(index)};
}

IndexRead read_index_at(const Path& path) {
  auto read = load_index(path);
  if (read) return *std::move(read);
  if (read.error().kind == ErrorKind::not_found) return {.outcome = Outcome::missing};
  return {.outcome = Outcome::unreadable, .reason = read.error().text};
}

}  // namespace

const json::Shape<ProjectRefEntry>& shape_of(json::For<ProjectRefEntry>) {
  static const json::Shape<ProjectRefEntry> shape{
      json::required("id", &ProjectRefEntry::id),
      json::omittable("dir", &ProjectRefEntry::dir),
      json::required("display", &ProjectRefEntry::display),
      json::optional("source", &ProjectRefEntry::source),
  };
  return shape;
}

const json::Shape<EndpointProject>& shape_of(json::For<EndpointProject>) {
  static const json::Shape<EndpointProject> shape{
      json::optional("project_id", &EndpointProject::project_id),
      json::optional("display", &EndpointProject::display),
      json::optional("source", &EndpointProject::source),
      json::defaulted("updated_ms", &EndpointProject::updated_ms),
      json::omittable("refs", &EndpointProject::refs),
  };
  return shape;
}

const json::Shape<CwdProject>& shape_of(json::For<CwdProject>) {
  static const json::Shape<CwdProject> shape{
      json::required("id", &CwdProject::id),
      json::required("display", &CwdProject::display),
  };
  return shape;
}

const json::Shape<ProjectIndex>& shape_of(json::For<ProjectIndex>) {
  static const json::Shape<ProjectIndex> shape{
      json::required("schema", &ProjectIndex::schema),
      json::defaulted("generated_ms", &ProjectIndex::generated_ms),
      json::defaulted("source_generation", &ProjectIndex::source_generation),
      json::defaulted("endpoints", &ProjectIndex::endpoints),
      json::omittable("cwds", &ProjectIndex::cwds),
  };
  return shape;
}

const CwdProject* ProjectIndex::project_for_cwd(const Path& cwd) const {
  return find_in(cwds, normalize_path(cwd));
}

const EndpointProject* IndexRead::project_for(std::string_view id) const {
  return find_in(index.endpoints, std::string(id));
}

std::vector<ProjectRefEntry> indexed_project_refs(const IndexRead& read, std::string_view id) {
  const EndpointProject* entry = read.project_for(id);
  if (!entry) return {};
  if (!entry->refs.empty() || !entry->project_id) return entry->refs;
  return {{.id = *entry->project_id, .display = entry->display.value_or(*entry->project_id)}};
}

Path index_dir(const Home& home) { return home / "index"; }

Path index_path(const Home& home) { return index_dir(home) / "project-index.json"; }

IndexRead read_index(const Home& home) { return read_index_at(index_path(home)); }

Result<> write_index_at(const Path& path, const ProjectIndex& index) {
  return json::save_store({.path = path, .layout = json::Layout::compact}, index);
}

std::string fingerprint_tips(std::span<const BranchTip> tips) {
  std::vector<std::string> lines;
  for (const auto& [name, commit] : tips) {
    if (name.starts_with(project_branch_prefix)) {
      lines.push_back(fmt::format("{}:{}\n", name, commit));
    }
  }
  std::ranges::sort(lines);
  return crypto::sha256_hex(text::join(lines, "")).substr(0, 16);
}

}  // namespace kiv::context
