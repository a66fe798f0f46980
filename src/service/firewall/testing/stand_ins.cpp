/*
 * Installs one Python program under several tool names and lets a test set and read the state that
 * it keeps. Each run loads state.json, adds its name and arguments to "calls", acts on its tool's
 * part of the state, and writes the file back, even after refusing a command. The StandIns methods
 * use the same file, so a test calls set, runs the code that it tests, and then looks at state,
 * ufw_rules or calls. The file is read and written whole, so runs and calls of set have to follow
 * one another.
 */
#include "service/firewall/testing/stand_ins.h"

#include <sys/stat.h>

#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/testing/results.h"

namespace kiv::firewall::testing {
namespace {

using os::testing::must;

// One program for the three tools, which tells them apart by the name that it was started as.
constexpr std::string_view stand_in_program = R"py(#!/usr/bin/python3
"""Stateful stand-ins for ufw, firewall-cmd and systemctl, kept in state.json beside them."""

import json
import os
import sys
from pathlib import Path

STATE = Path(__file__).resolve().parent / "state.json"
POLICY = "kiv-bootstrap-tcp"


def load():
    return json.loads(STATE.read_text()) if STATE.exists() else {}


def save(state):
    STATE.write_text(json.dumps(state))


def refuse(text, status=1):
    print(text, file=sys.stderr)
    sys.exit(status)


def ufw_rule_text(rule):
    six = " (v6)" if rule.get("v6") else ""
    return f"{rule['to']}{six}    {rule.get('action', 'ALLOW IN')}    {rule.get('from', 'Anywhere')}{six}"


def admission(args):
    assert args[:9] == ["allow", "in", "proto", "tcp", "from", "any", "to", "any", "port"], args
    assert args[10] == "comment", args
    return {"to": f"{args[9]}/tcp", "comment": args[11]}


def ufw(args, state):
    ufw = state.setdefault("ufw", {})
    rules = ufw.setdefault("rules", [])
    if ufw.get("status") == "unreadable":
        refuse("ERROR: You need to be root to run this script")
    active = ufw.get("status", "active") == "active"
    if args == ["status"] or args == ["status", "numbered"]:
        if not active:
            print("Status: inactive")
            return
        print("Status: active\n")
        print("     To                         Action      From")
        print("     --                         ------      ----")
        for number, rule in enumerate(rules, 1):
            prefix = f"[{number:2}] " if args[1:] else ""
            comment = f"    # {rule['comment']}" if rule.get("comment") else ""
            print(f"{prefix}{ufw_rule_text(rule)}{comment}")
        for line in ufw.get("extra_lines", []):
            print(line)
        return
    if args == ["show", "added"]:
        print("Added user rules (see 'ufw status' for running firewall):")
        listed = [r for r in rules if not r.get("v6")]
        for rule in listed:
            comment = f" comment '{rule['comment']}'" if rule.get("comment") else ""
            print(f"ufw allow {rule['to']}{comment}")
        if not listed:
            print("(None)")
        return
    if args[:2] == ["insert", "1"] and len(args) == 14:
        # As ufw itself, which can insert only where a rule already is.
        if not rules:
            refuse("ERROR: Invalid position '1'")
        rule = admission(args[2:])
        rules.insert(0, rule)
        print("Rule inserted")
        if ufw.get("v6", True):
            first_v6 = next((i for i, r in enumerate(rules) if r.get("v6")), len(rules))
            rules.insert(first_v6, {**rule, "v6": True})
            print("Rule inserted (v6)")
        return
    if args[:1] == ["allow"] and len(args) == 12:
        rule = admission(args)
        last_v4 = next((i for i, r in enumerate(rules) if r.get("v6")), len(rules))
        rules.insert(last_v4, rule)
        print("Rule added")
        if ufw.get("v6", True):
            rules.append({**rule, "v6": True})
            print("Rule added (v6)")
        return
    if args[:2] == ["--force", "delete"] and len(args) == 3:
        number = int(args[2])
        if not 1 <= number <= len(rules):
            refuse("ERROR: Could not find rule")
        del rules[number - 1]
        print("Rule deleted")
        return
    refuse(f"ERROR: stand-in does not know {args}")


def firewall_cmd(args, state):
    fw = state.setdefault("firewalld", {})
    if args == ["--state"]:
        if fw.get("state", "running") != "running":
            refuse("not running", 252)
        print("running")
        return
    if args == ["--list-ports"]:
        print(" ".join(fw.get("zone_ports", [])))
        return
    permanent = args[:1] == ["--permanent"]
    if permanent:
        args = args[1:]
    view = fw.setdefault("permanent" if permanent else "runtime", {})
    others = fw.get("other_policies", ["allow-host-ipv6"])
    if args == ["--get-policies"]:
        print(" ".join(others + ([POLICY] if view.get("present") else [])))
        return
    if args[:1] == ["--verbose"]:
        args = args[1:]
    if not view.get("present") or not args or POLICY not in args[0]:
        refuse(f"Error: INVALID_POLICY: {args}", 1)
    if args == [f"--info-policy={POLICY}"]:
        print(POLICY if permanent else f"{POLICY} (active)")
        print(f"  summary: {view.get('short', '')}")
        print(f"  description: {view.get('description', '')}")
        fields = {
            "priority": "-32768",
            "target": "CONTINUE",
            "ingress-zones": "ANY",
            "egress-zones": "HOST",
            "services": "",
            "ports": " ".join(f"{p}/tcp" for p in view.get("ports", [])),
            "protocols": "",
            "masquerade": "no",
            "forward-ports": "",
            "source-ports": "",
            "icmp-blocks": "",
            "rich rules": "",
            **view.get("fields", {}),
        }
        for name, value in fields.items():
            print(f"  {name}: {value}")
        return
    policy, *rest = args
    if policy != f"--policy={POLICY}" or len(rest) != 1:
        if args == [f"--delete-policy={POLICY}"] and permanent:
            view["present"] = False
            print("success")
            return
        refuse(f"Error: stand-in does not know {args}")
    (verb,) = rest
    ports = view.setdefault("ports", [])
    if verb == "--get-description":
        print(view.get("description", ""))
    elif verb == "--get-short":
        print(view.get("short", ""))
    elif verb.startswith("--set-short=") and permanent:
        view["short"] = verb.removeprefix("--set-short=")
        print("success")
    elif verb.startswith("--add-port="):
        port = int(verb.removeprefix("--add-port=").removesuffix("/tcp"))
        if port not in ports:
            ports.append(port)
        print("success")
    elif verb.startswith("--remove-port="):
        port = int(verb.removeprefix("--remove-port=").removesuffix("/tcp"))
        if port in ports:
            ports.remove(port)
        print("success")
    else:
        refuse(f"Error: stand-in does not know {args}")


def systemctl(args, state):
    units = state.get("units", {})
    if args[:3] == ["show", "--property=ActiveState", "--value"] and len(args) == 4:
        print(units.get(args[3], "inactive"))
        return
    if args[:1] == ["is-active"] and len(args) == 2:
        unit = args[1] if args[1].endswith(".service") else args[1] + ".service"
        said = units.get(unit, "inactive")
        print(said)
        sys.exit(0 if said == "active" else 3)
    refuse(f"stand-in does not know {args}")


def main():
    tool = os.path.basename(sys.argv[0])
    state = load()
    log = state.setdefault("calls", [])
    log.append([tool, *sys.argv[1:]])
    try:
        {"ufw": ufw, "firewall-cmd": firewall_cmd, "systemctl": systemctl}[tool](sys.argv[1:], state)
    finally:
        save(state)


main()
)py";

}  // namespace

// The order of the members matters: bin_ is made from dir_, which is declared before it. path_ is
// declared last and so destroyed first, which takes the folder off PATH before dir_ itself is
// destroyed.
StandIns::StandIns(std::initializer_list<std::string_view> tools) : bin_(dir_ / "bin") {
  // The program's first line names /usr/bin/python3 in full, so it still starts when PATH holds
  // nothing but bin_.
  const Path program = dir_.write("bin/stand_in.py", stand_in_program);
  // The tools are run through links, and a link runs with its target's mode, so the program itself
  // needs the execute bits.
  must(os::set_mode(program, 0755));
  for (const std::string_view tool : tools) {
    // The program takes its tool from the name it was started by, which is the link's, but follows
    // the link to find state.json. So ufw and systemctl choose different functions and share one
    // file. A link with a name other than the three that it knows can be made, but running it ends
    // in a KeyError.
    must(os::create_symlink(program, bin_ / tool));
  }
  // A tool that the test did not name is absent from this PATH, which is how a test gets a host
  // without ufw, for example.
  path_.emplace("PATH", bin_.native());
}

HostPaths StandIns::host(bool with_system_tools) const {
  HostPaths host{.ufw_dir = dir_ / "etc/ufw", .firewalld_dir = dir_ / "etc/firewalld"};
  if (!with_system_tools) host.tool_dirs.clear();
  return host;
}

// host only names these directories. A test calls this when the host is to have the configuration
// directory.
void StandIns::make_config_dir(std::string_view name) const {
  must(os::create_directories(dir_ / "etc" / name));
}

json::Value StandIns::state() const {
  const Path file = bin_ / "state.json";
  // Before the first run or set there is no file. The program takes that for an empty state too.
  if (!os::exists(file)) return json::Object{};
  return must(json::parse(must(os::read_file(file))));
}

// Replaces the member as a whole: setting "ufw" drops the rules that were there, and leaves the
// others, such as "calls", alone. What the new value omits takes the program's default: a ufw
// without "status" is active, a firewalld without "state" is running, and a unit that is not
// listed is inactive.
void StandIns::set(std::string_view member, json::Value value) const {
  // The local variable hides the method of the same name, hence `this->`.
  json::Value state = this->state();
  state.if_object()->set(member, std::move(value));
  dir_.write("bin/state.json", json::write(state));
}

// Unless the "ufw" member has "v6" set to false, one admission makes two rules, the second with
// "v6" true. From [A, A6], `allow` of B gives [A, B, A6, B6], and `insert 1` gives [B, A, B6, A6];
// with no rules, `insert 1` is refused. A delete by number takes one rule and moves the later ones
// down: after deleting 1 from the latter list, 3 is A6 and no longer B6.
json::Array StandIns::ufw_rules() const {
  // Kept in a variable because `rules` points into it until the copy is made.
  const json::Value all = state();
  const json::Array* rules = all["ufw"]["rules"].if_array();
  return rules ? *rules : json::Array{};
}

// The runs are in the order in which they started, refused ones included, because a run is logged
// before it acts. Setting "calls" to an empty array starts the list anew.
std::vector<std::vector<std::string>> StandIns::calls() const {
  std::vector<std::vector<std::string>> calls;
  const json::Value all = state();
  for (const json::Value& call : all["calls"].items()) {
    std::vector<std::string>& words = calls.emplace_back();
    for (const json::Value& word : call.items()) words.emplace_back(word.as_string().value_or(""));
  }
  return calls;
}

// "present" is what makes the program list the policy and answer for it. Both views start alike
// but are kept apart: a port added without --permanent shows only in "runtime", and the program
// has no reload to carry one view to the other. No "short" is given, so --get-short prints an
// empty line; --set-short is taken only with --permanent and changes that view alone.
json::Value provisioned_firewalld() {
  const json::Value view = json::Object{{"present", true},
                                        {"description", "kiv-core bootstrap TCP admission v1"},
                                        {"ports", json::Array{}}};
  return json::Object{{"state", "running"}, {"runtime", view}, {"permanent", view}};
}

}  // namespace kiv::firewall::testing
