/*
 * Checks how message types and candidate addresses become log file content. The tests call the
 * formatter directly or write through a LogFile in a new temporary directory, then compare the
 * whole file with the expected text. They also pin down when bytes reach the file: at each write
 * by default, at Flush for a batched log.
 */
#include "p2p/p2p_logs.h"

#include <gtest/gtest.h>

#include <filesystem>


#include <cstring>

#include <string>
#include <thread>
#include <vector>

#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::ReadFile;

// 1025 is 1 * 32 * 32 + 0 * 32 + 1, hence "101". The largest type has 32 bits: six digits of 5
// bits, each "v", after a leading 3 for the two bits left.
TEST(P2PLogsTest, TypesAreWrittenInRadix32) {
  const struct {
    uint32_t type;
    const char* text;
  } cases[] = {{0, "0"},  {1, "1"},   {9, "9"},           {10, "a"},
               {11, "b"}, {31, "v"},  {32, "10"},         {1025, "101"},
               {0xFFFFFFFFu, "3vvvvvv"}};
  for (const auto& c : cases) {
    char text[kRadix32Capacity];
    EXPECT_EQ(FormatRadix32(c.type, text), std::strlen(c.text));
    EXPECT_STREQ(text, c.text) << c.type;
  }
}

TEST(P2PLogsTest, TypeLogHasOneLinePerTypeAndStartsAfresh) {
  const std::string path = test::MakeTempDirectory() + "/xxx.log";
  {
    LogFile stale(path);
    stale.Write("old content\n", 12);
  }
  LogFile log(path);
  EXPECT_EQ(ReadFile(path), "old content\n");  // untouched until the first write
  for (uint32_t type : {1u, 9u, 10u, 11u, 31u, 32u}) LogMessageType(log, type);
  EXPECT_EQ(ReadFile(path), "1\n9\na\nb\nv\n10\n");  // flushed at each write
}

TEST(P2PLogsTest, BatchedLogWritesAtFlushAndStartsAfreshAtItsBound) {
  const std::string path = test::MakeTempDirectory() + "/xxx.log";
  LogFile log(path, LogFile::Batched{8});
  EXPECT_FALSE(log.HasUnflushed());
  // Only the first line left waiting says so: its writer wakes the flusher.
  EXPECT_TRUE(LogMessageType(log, 1));
  EXPECT_FALSE(LogMessageType(log, 9));
  EXPECT_FALSE(LogMessageType(log, 10));
  EXPECT_TRUE(log.HasUnflushed());
  EXPECT_EQ(ReadFile(path), "");  // created, still in the buffer
  log.Flush();
  EXPECT_FALSE(log.HasUnflushed());
  EXPECT_EQ(ReadFile(path), "1\n9\na\n");
  // Three more lines: the fourth passes 8 bytes, so the file starts again
  // with it (the lines before it were written out by the restart).
  EXPECT_TRUE(LogMessageType(log, 11));
  // The flushed file held 6 bytes and "b\n" makes exactly 8, which still fits. "v\n" would make
  // 10, so the restart writes out "b" and "v" is again the first line waiting.
  EXPECT_TRUE(LogMessageType(log, 31));
  EXPECT_FALSE(LogMessageType(log, 32));
  log.Flush();
  EXPECT_EQ(ReadFile(path), "v\n10\n");
}

TEST(P2PLogsTest, CandidatesAreConcatenated) {
  const std::string path = test::MakeTempDirectory() + "/log1.txt";
  LogFile log(path);
  LogCandidate(log, "192.168.0.5");
  LogCandidate(log, "192.168.0.5");
  EXPECT_EQ(ReadFile(path), "192.168.0.5192.168.0.5");
}

TEST(P2PLogsTest, ConcurrentWritersDoNotInterleave) {
  const std::string path = test::MakeTempDirectory() + "/log1.txt";
  LogFile log(path);
  constexpr int kWrites = 200;
  std::vector<std::thread> writers;
  for (const char* text : {"10.0.0.1;", "172.16.99.254;"}) {
    // The text is captured by value because the loop variable changes; the log is shared and must
    // outlive the joins.
    writers.emplace_back([&log, text] {
      for (int i = 0; i < kWrites; ++i) LogCandidate(log, text);
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string content = ReadFile(path);
  size_t position = 0;
  int pieces = 0;
  while (position < content.size()) {
    const size_t end = content.find(';', position);
    // This check has to be fatal: with npos, end + 1 wraps to 0 and the loop would start over
    // forever.
    ASSERT_NE(end, std::string::npos);
    const std::string piece = content.substr(position, end - position);
    EXPECT_TRUE(piece == "10.0.0.1" || piece == "172.16.99.254") << piece;
    position = end + 1;
    ++pieces;
  }
  EXPECT_EQ(pieces, 2 * kWrites);
}

TEST(P2PLogsTest, AnUnopenableLogIsRetriedAtTheNextWrite) {
  const std::string directory = test::MakeTempDirectory() + "/later";
  LogFile log(directory + "/xxx.log");
  LogMessageType(log, 3);  // the directory does not exist yet: nothing is written
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  LogMessageType(log, 4);
  // The line for type 3 was dropped, not kept for the retry.
  EXPECT_EQ(ReadFile(directory + "/xxx.log"), "4\n");
}

}  // namespace
}  // namespace veq
