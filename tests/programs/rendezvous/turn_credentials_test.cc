// The TURN credentials of grants: the REST-API scheme's username and password
// for a known secret and clock, and which secret files are taken.
#include "apps/rendezvous/turn_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace veq {
namespace {

TEST(TurnCredentials, TheUsernameExpiresAfterTheLifetimeAndThePasswordIsItsHmac) {
  // The clock stands at 1700000000, so the lifetime of 3600 seconds gives the expiry 1700003600
  // that starts the username, and the password can be compared with a constant.
  TurnCredentials credentials("198.18.2.1:3478", "s3cret", 3600, [] { return int64_t{1700000000}; });
  TurnGrantItems items;
  ASSERT_TRUE(credentials.Make("00000000000000ab", &items));
  EXPECT_EQ(items.server, "198.18.2.1:3478");
  EXPECT_EQ(items.username, "1700003600:00000000000000ab");
  // base64(HMAC-SHA1("s3cret", username)), as Python's hmac module gives it.
  EXPECT_EQ(items.password, "sSEM24MPKbwyJreodDf26ku1RDV=");
  EXPECT_EQ(items.lifetimeSeconds, 3600u);
  // Maker() hands out a callable that fills the items as Make does; with the clock standing still,
  // both must give the same password.
  TurnGrantItems fromMaker;
  ASSERT_TRUE(credentials.Maker()("00000000000000ab", &fromMaker));
  EXPECT_EQ(fromMaker.password, items.password);
}

TEST(TurnCredentials, ASecretFileIsTakenOnlyWhenPrivateAndSane) {
  const std::string folder = ::testing::TempDir() + "veq-turn-secret-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    const std::string path = folder + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // fopen creates the file subject to the umask, so the exact bits, such as 0602, have to be set
    // afterwards.
    chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    const char* what;
    std::string path;
    bool taken;
    std::string secret;
  };
  const std::string longest(kMaxTurnSecretBytes, 'k');
  // The size limit leaves the line end out: kMaxTurnSecretBytes bytes plus a newline are taken,
  // while the same number plus one more 'k' is refused.
  const Case cases[] = {
      {"owner only, a line end", write("a", "the secret\r\n", 0600), true, "the secret"},
      {"group may read", write("b", "group secret", 0640), true, "group secret"},
      {"the longest", write("c", longest + "\n", 0600), true, longest},
      {"others may read", write("d", "public secret\n", 0644), false, ""},
      {"others may write", write("e", "writable secret\n", 0602), false, ""},
      {"only a line end", write("f", "\n", 0600), false, ""},
      {"one byte too long", write("g", longest + "k", 0600), false, ""},
      {"a folder", folder, false, ""},
      {"no such file", folder + "/none", false, ""},
  };
  for (const Case& c : cases) {
    // A refused file must leave the caller's secret as it was, which this starting value shows.
    std::string secret = "unchanged";
    std::string error;
    EXPECT_EQ(ReadTurnSecret(c.path, &secret, &error), c.taken) << c.what;
    EXPECT_EQ(secret, c.taken ? c.secret : "unchanged") << c.what;
    EXPECT_EQ(error.empty(), c.taken) << c.what;
    // The folder's name and several of the contents hold the word "secret", so a message quoting
    // the path or those contents would fail here.
    EXPECT_EQ(error.find("secret"), std::string::npos) << c.what << ": " << error;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace veq
