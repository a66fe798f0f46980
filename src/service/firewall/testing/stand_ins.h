// ufw, firewall-cmd and systemctl as programs on PATH that keep their state in a JSON file, for
// tests of what the admission does to a host that runs them. nft is the real one, in a network of
// the test's own.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/os/testing/scoped_env.h"
#include "base/os/testing/temp_dir.h"
#include "service/firewall/tool_run.h"

namespace kiv::firewall::testing {

class StandIns {
 public:
  // Puts the named tools, and only those, on PATH until destruction.
  explicit StandIns(std::initializer_list<std::string_view> tools);

  // /etc/ufw and /etc/firewalld are in the test's folder, absent until made; no tool directory is
  // searched but PATH, unless `with_system_tools`, which finds the real nft.
  HostPaths host(bool with_system_tools = false) const;
  void make_config_dir(std::string_view name) const;  // "ufw" or "firewalld"

  // Members such as "ufw", "firewalld" and "units"; see stand_in.py for what each holds.
  json::Value state() const;
  void set(std::string_view member, json::Value value) const;
  // The ufw rules as the stand-in lists them, each {"to", "comment", "v6"}.
  json::Array ufw_rules() const;

  // Each run of a stand-in: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;

  const Path& bin() const { return bin_; }
  const os::testing::TempDir& dir() const { return dir_; }

 private:
  os::testing::TempDir dir_;
  Path bin_;
  std::optional<os::testing::ScopedEnv> path_;
};

// A firewalld that runs the provisioned policy, in both views, with the ownership description.
json::Value provisioned_firewalld();

}  // namespace kiv::firewall::testing
