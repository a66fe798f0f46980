#include "service/update/builtin_keys.h"

#include <string>

#ifndef KIV_RELEASE_KEYS
#define KIV_RELEASE_KEYS ""
#endif
#ifndef KIV_RELEASE_REPOSITORY
#define KIV_RELEASE_REPOSITORY ""
#endif
#ifndef KIV_CHANGELOG_URL
#define KIV_CHANGELOG_URL ""
#endif

namespace kiv::update {

const std::vector<std::pair<std::string_view, std::string_view>>& builtin_release_keys() {
  static const auto keys = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::string_view rest = KIV_RELEASE_KEYS;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view item = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto equals = item.find('=');
      if (equals == std::string_view::npos) continue;
      out.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    return out;
  }();
  return keys;
}

std::string_view default_release_repository() { return KIV_RELEASE_REPOSITORY; }
std::string_view changelog_url() { return KIV_CHANGELOG_URL; }

}  // namespace kiv::update
