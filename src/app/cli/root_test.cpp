/*
 * Checks the whole grammar for faults, and that root_command_for builds one family when the words
 * name one and the full set when they don't.
 */
#include "app/cli/root.h"

#include <gmock/gmock.h>

#include "base/cmdline/testing/grammar_faults.h"

namespace kiv::cli {
namespace {

TEST(Root, EveryFamilysGrammarIsSound) {
  EXPECT_THAT(cmdline::grammar_faults(root_command()), testing::IsEmpty());
}

// The leading --json must be skipped to find the name, and an alias must lead to its family alone.
// With --help first, that word is taken as the name and matches no family, so the full grammar is
// built.
TEST(Root, ALineBuildsOnlyTheFamilyThatItNames) {
  const cmdline::Command whole = root_command();
  for (const cmdline::Command& family : whole.grammar().subcommands) {
    const std::string name(family.grammar().name);
    const cmdline::Command root = root_command_for(std::vector<std::string>{"--json", name});
    EXPECT_EQ(root.grammar().subcommands.size(), 1U) << name;
    EXPECT_NE(root.find_subcommand(name), nullptr) << name;

    if (const std::string alias(family.grammar().alias); !alias.empty()) {
      const cmdline::Command by_alias = root_command_for(std::vector<std::string>{alias, "--help"});
      EXPECT_EQ(by_alias.grammar().subcommands.size(), 1U) << alias;
      EXPECT_NE(by_alias.find_subcommand(alias), nullptr) << alias;
    }

    const cmdline::Command for_help = root_command_for(std::vector<std::string>{"--help", name});
    EXPECT_EQ(for_help.grammar().subcommands.size(), whole.grammar().subcommands.size());
  }
}

}  // namespace
}  // namespace kiv::cli
