#include "service/shell/link_token.h"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "base/os/file.h"
#include "base/os/testing/results.h"
#include "base/text/ascii.h"
#include "core/home/shell_records.h"
#include "core/home/testing/test_home.h"

namespace kiv::shell {
namespace {

using os::testing::must;

struct LinkTokenTest : ::testing::Test {
  home::testing::TestHome home;
  const ShellRef term{"bob"_perch, "term-0"_perch};

  Path dir(const ShellRef& shell) const { return shell.perch(home).dir(); }
  ShellRef spawned(std::string_view owner) {
    const PerchName owner_name = PerchName::parse(owner).value();
    home.make_perch(owner);
    return {owner_name, must(home::spawn_record(home, owner_name, "term"))};
  }
};

TEST_F(LinkTokenTest, ReadingTrimsAndRefusesBlankFiles) {
  const std::string minted = mint_link_token();
  EXPECT_EQ(minted.size(), 64u);
  EXPECT_TRUE(text::all_bytes(
      minted, [](char32_t c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_NE(minted, mint_link_token());

  home.dir.write("t/link.token", minted + "\n");
  EXPECT_EQ(read_link_token(home::Perch::listed(home.dir.path() / "t")), minted);
  EXPECT_EQ(link_key(*read_link_token(home::Perch::listed(home.dir.path() / "t"))),
            link_key(minted));
  for (const char* blank : {"", " \n\t"}) {
    home.dir.write("t/link.token", blank);
    EXPECT_EQ(read_link_token(home::Perch::listed(home.dir.path() / "t")), std::nullopt)
        << '"' << blank << '"';
  }
  EXPECT_EQ(read_link_token(home::Perch::listed(home.dir.path() / "absent")), std::nullopt);
}

TEST_F(LinkTokenTest, AMacVerifiesOnlyForItsFrameAndKey) {
  const LinkKey key = link_key(mint_link_token());
  const std::string mac = frame_mac(key, "<EVENT type=\"io\"></EVENT>");
  std::string upper = mac;
  for (char& c : upper) c = text::ascii_upper(c);

  EXPECT_TRUE(verify_frame_mac(key, "<EVENT type=\"io\"></EVENT>", mac));
  EXPECT_TRUE(verify_frame_mac(key, "<EVENT type=\"io\"></EVENT>", upper));
  EXPECT_FALSE(verify_frame_mac(key, "<EVENT type=\"io\"></EVENT >", mac));
  EXPECT_FALSE(verify_frame_mac(link_key(mint_link_token()), "<EVENT type=\"io\"></EVENT>", mac));
  for (const std::string& bad : {mac.substr(2), mac + "00", mac.substr(1), "zz" + mac.substr(2)}) {
    EXPECT_FALSE(verify_frame_mac(key, "<EVENT type=\"io\"></EVENT>", bad)) << bad;
  }
}

TEST_F(LinkTokenTest, RotationRetiresTheOldTokenAndKeepsBothPrivate) {
  const ShellRef shell = spawned("bob");
  const Rotation first = must(rotate_link_token(home, shell));
  EXPECT_EQ(first.previous, std::nullopt);
  EXPECT_EQ(find_shell_by_token(home, first.token), shell);

  const Rotation second = must(rotate_link_token(home, shell));
  EXPECT_EQ(second.previous, first.token);
  EXPECT_EQ(read_retired_link_token(shell.perch(home)), first.token);
  EXPECT_EQ(find_shell_by_token(home, first.token), std::nullopt);
  EXPECT_EQ(find_shell_by_token(home, second.token), shell);
  for (const char* file : {"link.token", "link.token.retired"}) {
    EXPECT_EQ(must(os::file_info(dir(shell) / file)).mode & 0777, 0600u) << file;
  }

  retire_link_token(home, shell);
  EXPECT_EQ(read_link_token(shell.perch(home)), std::nullopt);
  EXPECT_EQ(read_retired_link_token(shell.perch(home)), second.token);
  EXPECT_EQ(find_shell_by_token(home, second.token), std::nullopt);
  EXPECT_EQ(find_shell_by_token(home, ""), std::nullopt);
}

TEST_F(LinkTokenTest, TheInstanceFileDecidesNotTheIndex) {
  const ShellRef bobs = spawned("bob");
  const ShellRef carols = spawned("carol");
  const std::string token = must(rotate_link_token(home, bobs)).token;
  // Another token put in place by hand: the index still names bob's shell, which no longer holds
  // this token.
  home.dir.write(dir(bobs).lexically_relative(home.dir.path()) / "link.token", mint_link_token());
  EXPECT_EQ(find_shell_by_token(home, token), std::nullopt);

  const std::string carols_token = must(rotate_link_token(home, carols)).token;
  EXPECT_EQ(find_shell_by_token(home, carols_token.substr(0, 63)), std::nullopt);
  EXPECT_EQ(bind_shell_by_token(home, carols_token), carols);
  EXPECT_EQ(home::read_shell_info(carols.perch(home))->status, home::shell_online);
}

TEST_F(LinkTokenTest, BindingWritesNothingWithoutARecord) {
  const ShellRef shell = spawned("bob");
  const std::string token = must(rotate_link_token(home, shell)).token;
  must(os::write_file(dir(shell) / "info.json", "damaged"));
  EXPECT_EQ(bind_shell_by_token(home, token), std::nullopt);
  EXPECT_EQ(must(os::read_file(dir(shell) / "info.json")), "damaged");
}

}  // namespace
}  // namespace kiv::shell
