#include "core/home/psyche_custody.h"

#include <vector>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/file.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/perch.h"

namespace kiv::home {
namespace {

struct PsycheCustody {
  std::string session_id;
};

const json::Shape<PsycheCustody>& shape_of(json::For<PsycheCustody>) {
  static const json::Shape<PsycheCustody> shape{
      json::required("session_id", &PsycheCustody::session_id),
  };
  return shape;
}

}  // namespace

std::optional<std::string> read_psyche_sid(const Perch& perch) {
  const auto custody = json::load_if_readable<PsycheCustody>(perch.psyche_custody_file());
  if (!custody || text::is_blank(custody->session_id)) return std::nullopt;
  return std::string(text::trim(custody->session_id));
}

Result<> write_psyche_sid(const Perch& perch, std::string_view session_id) {
  return json::save_store(
      {.path = perch.psyche_custody_file(), .layout = json::Layout::compact, .durable = true},
      PsycheCustody{std::string(session_id)});
}

Result<> clear_psyche_sid(const Perch& perch) {
  KIV_TRY(os::remove_file_if_present(perch.psyche_custody_file()));
  return {};
}

std::optional<std::string> custody_squatter(const Home& home, std::string_view session_id) {
  const std::vector<os::DirectoryEntry> nothing;
  for (const auto& parent : os::list_directory(home.fenery_dir()).value_or(nothing)) {
    for (const auto& child :
         os::list_directory(Perch::listed(parent.path).nested_dir()).value_or(nothing)) {
      if (read_psyche_sid(Perch::listed(child.path)) == session_id)
        return text::utf8_lossy(child.name);
    }
  }
  return std::nullopt;
}

}  // namespace kiv::home
