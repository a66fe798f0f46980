#include "core/home/commune_intent.h"

#include <tuple>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"

namespace kiv::home {
namespace {

Path intent_file(const Perch& perch) { return perch.dir() / "commune-intent.json"; }

}  // namespace

const json::Shape<CommuneIntent>& shape_of(json::For<CommuneIntent>) {
  static const json::Shape<CommuneIntent> shape{
      json::required("trigger", &CommuneIntent::trigger),
      json::required("started_ms", &CommuneIntent::started_ms),
      json::required("budget_secs", &CommuneIntent::budget_secs),
  };
  return shape;
}

void record_intent(const Perch& perch, const CommuneIntent& intent) {
  std::ignore = json::save_store({.path = intent_file(perch)}, intent);
}

std::optional<CommuneIntent> read_intent(const Perch& perch) {
  return json::load_if_readable<CommuneIntent>(intent_file(perch));
}

void consume_intent(const Perch& perch) { std::ignore = os::remove_file(intent_file(perch)); }

}  // namespace kiv::home
