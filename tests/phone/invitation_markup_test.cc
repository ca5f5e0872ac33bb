/*
 * Checks the text that carries a channel's connection data inside an invitation, in both
 * directions. Building is compared byte for byte with a fixed example and tried at its size limit.
 * Parsing is tried on that same example, on values at and just past their capacity, and on damaged
 * texts. The parser looks for the tag and then for each key in turn, always moving forward, and
 * several of the cases depend on that.
 */
#include "phone/invitation_markup.h"

#include <gtest/gtest.h>

#include <string>

namespace veq {
namespace {

// The markup for storage id 42, seed S-1, server 127.0.0.1:6060, channel C-9,
// public peer; the font name is the four bytes CB CE CC E5.
const std::string kExample =
    "<text><font size=\"9\" color=\"#000000\" name=\"\xCB\xCE\xCC\xE5\">"
    "#P2P invitation#:storageid=42;seed=S-1;serverip:127.0.0.1;serverport:6060;"
    "channelid:C-9;PeerPublicIP:1;</font></text>";

// Puts the values in unchecked, so a test can pass ones that are too long or odd. The opening font
// tags are left out, as the parser does not need them. Storage id and seed follow '=', the other
// keys ':'.
std::string Markup(const std::string& storage, const std::string& seed,
                   const std::string& address, const std::string& port,
                   const std::string& channel, const std::string& peerPublic) {
  return "#P2P invitation#:storageid=" + storage + ";seed=" + seed + ";serverip:" + address +
         ";serverport:" + port + ";channelid:" + channel + ";PeerPublicIP:" + peerPublic +
         ";</font></text>";
}

TEST(InvitationMarkupTest, BuildsTheExactBytes) {
  std::string markup;
  ASSERT_TRUE(BuildInvitationMarkup("127.0.0.1", 6060, 42, "S-1", "C-9", true, &markup));
  EXPECT_EQ(markup, kExample);
  // Null strings become empty values, and negative numbers are written out with their sign.
  ASSERT_TRUE(BuildInvitationMarkup(nullptr, -1, -7, nullptr, nullptr, false, &markup));
  EXPECT_NE(markup.find("#P2P invitation#:storageid=-7;seed=;serverip:;serverport:-1;"
                        "channelid:;PeerPublicIP:0;</font></text>"),
            std::string::npos);
}

TEST(InvitationMarkupTest, BuildRefusesWhatWouldExceedItsArea) {
  std::string markup = "old";
  // The example already contains the three bytes of "S-1", which the new seed replaces, so they
  // are added back. With a limit of 500 and an example of 200 bytes, the seed gets 303 letters:
  // 197 + 303 = 500.
  const std::string fitting(kInvitationMarkupLimit - kExample.size() + 3, 's');  // "S-1" replaced
  ASSERT_TRUE(BuildInvitationMarkup("127.0.0.1", 6060, 42, fitting.c_str(), "C-9", true, &markup));
  EXPECT_EQ(markup.size(), kInvitationMarkupLimit);
  // One byte more than the seed that just filled the area exactly.
  const std::string tooLong = fitting + "s";
  EXPECT_FALSE(BuildInvitationMarkup("127.0.0.1", 6060, 42, tooLong.c_str(), "C-9", true, &markup));
  // A refused build clears the output; the text from the build before must not remain.
  EXPECT_EQ(markup, "");
}

TEST(InvitationMarkupTest, ParsesWhatItBuilds) {
  InvitationKeys keys;
  ASSERT_TRUE(ParseInvitationMarkup(kExample.c_str(), &keys));
  EXPECT_EQ(keys.storageIdText, "42");
  EXPECT_EQ(keys.seedText, "S-1");
  EXPECT_EQ(keys.serverAddress, "127.0.0.1");
  // The port is turned into a number, while the storage id stays text.
  EXPECT_EQ(keys.serverPort, 6060);
  EXPECT_EQ(keys.channelIdText, "C-9");
  EXPECT_EQ(keys.peerPublic, 1);
}

TEST(InvitationMarkupTest, SearchRunsOverTheWholeTextFromTheTag) {
  // Keys before the tag do not count; the markup may sit anywhere in the text.
  const std::string text = "storageid=1;seed=wrong;\n" + Markup("5", "T", "1.2.3.4", "80", "C", "0") +
                           "\nmore fields\n";
  InvitationKeys keys;
  ASSERT_TRUE(ParseInvitationMarkup(text.c_str(), &keys));
  // Taking the first storageid in the whole text would give 1 here.
  EXPECT_EQ(keys.storageIdText, "5");
  EXPECT_EQ(keys.seedText, "T");
}

TEST(InvitationMarkupTest, ALaterKeyNameInsideAValueIsTakenForThatKey) {
  // The search for serverip starts where the seed's value begins and finds the
  // name inside it; its value runs from one character after the name to the
  // seed's ';'. Later keys are found as usual.
  const std::string text = Markup("5", "abcserveripXyz", "1.2.3.4", "80", "C", "1");
  InvitationKeys keys;
  ASSERT_TRUE(ParseInvitationMarkup(text.c_str(), &keys));
  EXPECT_EQ(keys.seedText, "abcserveripXyz");
  EXPECT_EQ(keys.serverAddress, "yz");
  EXPECT_EQ(keys.serverPort, 80);
  EXPECT_EQ(keys.channelIdText, "C");
}

TEST(InvitationMarkupTest, OnlyTheFirstCharacterOfPeerPublicIPCounts) {
  // The value is not read as a number: "10" gives 1 and "01" gives 0. An empty value is allowed
  // and gives 0.
  static const struct {
    const char* value;
    int32_t peerPublic;
  } cases[] = {{"1", 1}, {"0", 0}, {"10", 1}, {"01", 0}, {"", 0}, {"x", 0}, {"11111", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    InvitationKeys keys;
    ASSERT_TRUE(ParseInvitationMarkup(Markup("5", "T", "a", "1", "C", c.value).c_str(), &keys));
    EXPECT_EQ(keys.peerPublic, c.peerPublic);
  }
}

TEST(InvitationMarkupTest, ValuesUpToTheirCapacity) {
  const std::string key127(kMarkupKeyTextLimit, 'k');
  const std::string address15(kMarkupServerAddressLimit, '1');
  InvitationKeys keys;
  // The port's text may have seven characters, leading zeros included, so "0006060" reads as 6060.
  // Eight characters are refused in the next test.
  ASSERT_TRUE(ParseInvitationMarkup(
      Markup(key127, key127, address15, "0006060", key127, "1").c_str(), &keys));
  EXPECT_EQ(keys.storageIdText, key127);
  EXPECT_EQ(keys.serverAddress, address15);
  EXPECT_EQ(keys.serverPort, 6060);
  EXPECT_EQ(keys.channelIdText, key127);
}

TEST(InvitationMarkupTest, BrokenMarkupsAreIgnored) {
  // One character more than the longest value accepted above.
  const std::string key128(kMarkupKeyTextLimit + 1, 'k');
  // The keys must come in a fixed order. With seed before storageid, the search for seed starts
  // after the storage id and finds none. The last value needs its ';' as well, or the parser
  // cannot tell where it ends.
  static const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no tag", "storageid=5;seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP:1;"},
      {"tag misspelt", "#P2P Invitation#:storageid=5;seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP:1;"},
      {"no storageid", "#P2P invitation#:seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP:1;"},
      {"no seed", "#P2P invitation#:storageid=5;serverip:a;serverport:1;channelid:C;PeerPublicIP:1;"},
      {"no serverport", "#P2P invitation#:storageid=5;seed=T;serverip:a;channelid:C;PeerPublicIP:1;"},
      {"no channelid", "#P2P invitation#:storageid=5;seed=T;serverip:a;serverport:1;PeerPublicIP:1;"},
      {"no PeerPublicIP", "#P2P invitation#:storageid=5;seed=T;serverip:a;serverport:1;channelid:C;"},
      {"no ';' after the last value", "#P2P invitation#:storageid=5;seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP:1"},
      {"text ends on a key", "#P2P invitation#:storageid=5;seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP"},
      {"text ends on the separator", "#P2P invitation#:storageid=5;seed=T;serverip:a;serverport:1;channelid:C;PeerPublicIP:"},
      {"keys out of order", "#P2P invitation#:seed=T;storageid=5;serverip:a;serverport:1;channelid:C;PeerPublicIP:1;"},
      {"storage id too long", Markup(key128, "T", "a", "1", "C", "1")},
      {"seed too long", Markup("5", key128, "a", "1", "C", "1")},
      {"channel id too long", Markup("5", "T", "a", "1", key128, "1")},
      {"address too long", Markup("5", "T", "1234567890123456", "1", "C", "1")},
      {"port too long", Markup("5", "T", "a", "12345678", "C", "1")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InvitationKeys keys;
    EXPECT_FALSE(ParseInvitationMarkup(c.text.c_str(), &keys));
  }
  InvitationKeys keys;
  // A null text is refused just like an empty one.
  EXPECT_FALSE(ParseInvitationMarkup(nullptr, &keys));
}

}  // namespace
}  // namespace veq
