#include "app/cli/update/land_docs.h"

#include <chrono>

#include "base/os/file.h"
#include "base/os/output.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto tar_budget = 120s;

bool bundle_verifies(const update::ReleaseCache& cache, std::string_view bundle) {
  const auto staged = cache.staged_update();
  if (!staged || staged->kind != update::StagedUpdate::Kind::set) return false;
  const auto meta = update::parse_set_meta(staged->signed_release.metadata_json);
  return meta && update::verify_update_set_docs(*meta, bundle);
}

void skipped(std::string_view why) {
  os::eprintln("UPDATE_DOCS_SKIPPED: {} — docs retry next fetch", why);
}

bool extract(const update::ReleaseCache& cache, const Path& into) {
  const auto ran = adapter::run_bounded_command(
      "tar -xzf {bundle} -C {dest} --no-same-permissions",
      {{"bundle", cache.docs_bundle_path().string()}, {"dest", into.string()}},
      {.budget = tar_budget, .keeps_files_private = true});
  if (!ran) {
    skipped(fmt::format("tar: {}", ran.error()));
    return false;
  }
  if (!ran->success()) {
    skipped(fmt::format("tar exit {}: {}", text::quote(ran->code), text::trim(ran->err)));
    return false;
  }
  return true;
}

}  // namespace

void land_staged_docs(const Home& home, const update::ReleaseCache& cache) {
  const auto bundle = cache.staged_docs();
  if (!bundle) return;
  if (!bundle_verifies(cache, *bundle)) {
    return skipped("staged docs bundle failed re-verification against the signed set");
  }
  const Path docs = home / "docs";
  const Path fresh = home / "docs.new";
  const Path old = home / "docs.old";
  std::ignore = os::remove_tree(fresh);
  if (const auto made = os::create_directories(fresh); !made) {
    return skipped(fmt::format("create {}: {}", fresh.string(), made.error()));
  }
  if (!extract(cache, fresh)) {
    std::ignore = os::remove_tree(fresh);
    return;
  }
  std::ignore = os::remove_tree(old);
  if (os::link_info(docs)) {
    if (const auto retired = os::rename(docs, old); !retired) {
      std::ignore = os::remove_tree(fresh);
      return skipped(fmt::format("retire old docs: {}", retired.error()));
    }
  }
  if (const auto promoted = os::rename(fresh, docs); !promoted) {
    std::ignore = os::rename(old, docs);
    std::ignore = os::remove_tree(fresh);
    return skipped(fmt::format("promote docs: {}", promoted.error()));
  }
  std::ignore = os::remove_tree(old);
  cache.clear_staged_docs();
  os::println("UPDATE_DOCS_LANDED: {}", docs.string());
}

}  // namespace kiv::cli
