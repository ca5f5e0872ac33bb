/*
 * Checks that captured frames become well-formed packets and that received packets are validated
 * before anything is decoded or played. The layout expected throughout is the marker in bytes 0 to
 * 3, zeros up to byte 15, the packet's total length in bytes 16 and 17 with the low byte first,
 * two more zeros, and the payload from byte 20. Fake codecs and renderers record what reaches
 * them, so a refused packet is recognised by the calls that did not happen. The allocation
 * operators of the whole program are replaced to prove that neither path allocates.
 */
#include "audio/audio_packet.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Counts the allocations of the calling thread while `counting` is set.
namespace {
// Per thread, so allocations made by other threads neither disturb the count nor race on it.
thread_local bool counting = false;
thread_local int allocations = 0;

void* CountedAllocation(size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would look like exhausted memory here, whereas operator new
  // has to return a valid pointer even for size 0.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

// Replaces the operator for the whole program, gtest included, so it has to work fully whether or
// not counting is on.
__attribute__((visibility("default"))) void* operator new(size_t size) {
  return CountedAllocation(size);
}
__attribute__((visibility("default"))) void* operator new[](size_t size) {
  return CountedAllocation(size);
}
// Every replaced operator new takes its block from malloc, so every form of delete has to give it
// back with free. The sized forms ignore the size.
__attribute__((visibility("default"))) void operator delete(void* memory) noexcept {
  std::free(memory);
}
__attribute__((visibility("default"))) void operator delete[](void* memory) noexcept {
  std::free(memory);
}
__attribute__((visibility("default"))) void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}
__attribute__((visibility("default"))) void operator delete[](void* memory, size_t) noexcept {
  std::free(memory);
}

namespace veq {
namespace {

// A codec whose answers the test sets; it copies its input.
class FakeCodec final : public IAudioCodec {
 public:
  int32_t Encode(const uint8_t* input, uint8_t* output, int32_t length) override {
    return Answer(input, output, length, kMaxEncodedBytes);
  }
  int32_t Decode(const uint8_t* input, uint8_t* output, int32_t length) override {
    ++decodeCalls;
    lastDecodeLength = length;
    return Answer(input, output, length, kMaxDecodedBytes);
  }
  bool ReleaseAll() override { return true; }

  int32_t answer = -1;  // -1: the input's length
  int decodeCalls = 0;
  int32_t lastDecodeLength = -1;

 private:
  // Copies no more than `limit`, the room in the caller's output, but reports `answer` whatever
  // was copied. A test can thus claim kMaxEncodedBytes + 1 for a 100-byte frame while only 100
  // bytes are written. As -1 is taken to mean the input's length, failures are played with other
  // negative values, such as -7.
  int32_t Answer(const uint8_t* input, uint8_t* output, int32_t length, int32_t limit) {
    const int32_t copied = length < limit ? length : limit;
    if (copied > 0) std::memcpy(output, input, static_cast<size_t>(copied));
    return answer == -1 ? length : answer;
  }
};

class FakeRenderer final : public IAudioRenderer {
 public:
  bool Start() override { return true; }
  bool Write(const uint8_t* samples, int32_t length) override {
    // Copied, so that the samples can still be compared after PlayAudioPacket has returned; each
    // write replaces the one before.
    written.assign(samples, samples + length);
    ++writes;
    return true;
  }
  bool Reserved3(intptr_t) override { return false; }
  bool Close() override { return true; }
  bool IsStarted() override { return true; }
  bool Stop() override { return true; }

  std::vector<uint8_t> written;
  int writes = 0;
};

TEST(AudioPacketTest, EncodedFrameBecomesOnePacket) {
  static const struct {
    int32_t frameLength;
    int32_t answer;  // the codec's result, -1 for the frame's length
    int32_t total;   // expected packet length, 0 for none
    uint8_t lengthLow, lengthHigh;
  } cases[] = {
      {100, -1, 120, 120, 0},
      {1, -1, 21, 21, 0},
      {kMaxEncodedBytes, -1, kMaxAudioPacketBytes, 0x04, 0x04},  // 1028
      {100, 0, 0, 0, 0},                   // nothing encoded
      {100, -7, 0, 0, 0},                  // codec failure
      {100, kMaxEncodedBytes + 1, 0, 0, 0},  // claims more than the payload holds
  };
  uint8_t frame[kMaxEncodedBytes];
  // The factor 7 is odd, so the byte values repeat only after 256 positions and a payload shifted
  // by a few bytes would not compare equal.
  for (int32_t i = 0; i < kMaxEncodedBytes; ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frameLength << " " << c.answer);
    FakeCodec codec;
    codec.answer = c.answer;
    AudioPacketBuffer packet;
    // Filled with a non-zero pattern, so the zeros expected below must have been written by
    // BuildAudioPacket and cannot be left over.
    std::memset(packet, 0xCC, sizeof(packet));
    ASSERT_EQ(c.total, BuildAudioPacket(&codec, frame, c.frameLength, packet));
    if (c.total == 0) continue;
    const uint8_t marker[4] = {0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(marker, packet, 4));
    for (int i = 4; i < 16; ++i) EXPECT_EQ(0, packet[i]) << i;
    // The length covers header and payload: the largest frame has 1008 bytes, 1008 + 20 = 1028 =
    // 0x0404, so both bytes are 4.
    EXPECT_EQ(c.lengthLow, packet[16]);
    EXPECT_EQ(c.lengthHigh, packet[17]);
    EXPECT_EQ(0, packet[18]);
    EXPECT_EQ(0, packet[19]);
    EXPECT_EQ(0, std::memcmp(frame, packet + 20, static_cast<size_t>(c.total - 20)));
    // The unused tail is cleared as well; a 100-byte frame leaves bytes 120 to 1027 at zero.
    for (int i = c.total; i < kMaxAudioPacketBytes; ++i) ASSERT_EQ(0, packet[i]) << i;
  }
  AudioPacketBuffer packet;
  EXPECT_EQ(0, BuildAudioPacket(nullptr, frame, 100, packet));
}

// A packet of `received` bytes whose header claims `total`, payload bytes 1, 2, ...
std::vector<uint8_t> Packet(int32_t received, int32_t total, uint32_t marker = kAudioPacketMarker) {
  std::vector<uint8_t> bytes(static_cast<size_t>(received), 0);
  // Low byte first: a marker of 0xFFFFFFFD starts with FD and goes on with three FF bytes. The
  // bound on `received` permits packets shorter than the marker.
  for (int i = 0; i < 4 && i < received; ++i) bytes[i] = static_cast<uint8_t>(marker >> (8 * i));
  // Both length bytes must fit, which takes 18 bytes; shorter packets carry no claim. Only the low
  // 16 bits of `total` are stored.
  if (received >= 18) {
    bytes[16] = static_cast<uint8_t>(total);
    bytes[17] = static_cast<uint8_t>(total >> 8);
  }
  for (int i = 20; i < received; ++i) bytes[i] = static_cast<uint8_t>(i - 19);
  return bytes;
}

TEST(AudioPacketTest, ReceivedPacketIsCheckedDecodedAndPlayed) {
  // The two largest totals probe the sign of the 16-bit field: 0xFFFF is -1 when read as signed
  // and 65535 otherwise, 0x8004 is -32764 or 32772. Under either reading the packet has to be
  // refused before decoding. An empty payload differs from a refusal: Decode is called with length
  // 0, and only the write is left out.
  static const struct {
    const char* what;
    int32_t received;
    int32_t total;
    uint32_t marker;
    int32_t decoderAnswer;  // -1: the payload's length
    int32_t decodedInput;   // length given to Decode, -1 when not called
    int32_t played;         // the result and the written length
  } cases[] = {
      {"whole packet", 120, 120, kAudioPacketMarker, -1, 100, 100},
      {"trailing bytes ignored", 130, 120, kAudioPacketMarker, -1, 100, 100},
      {"empty payload", 20, 20, kAudioPacketMarker, -1, 0, 0},
      {"total below header", 120, 19, kAudioPacketMarker, -1, -1, 0},
      {"total beyond received", 120, 121, kAudioPacketMarker, -1, -1, 0},
      {"negative total", 120, 0xFFFF, kAudioPacketMarker, -1, -1, 0},
      {"total past signed range", 1028, 0x8004, kAudioPacketMarker, -1, -1, 0},
      {"shorter than header", 19, 19, kAudioPacketMarker, -1, -1, 0},
      {"shorter than marker", 3, 0, kAudioPacketMarker, -1, -1, 0},
      {"no marker", 120, 120, 0xFFFFFFFDu, -1, -1, 0},
      {"decoder fails", 120, 120, kAudioPacketMarker, -2, 100, 0},
      {"decoder claims too much", 120, 120, kAudioPacketMarker, kMaxDecodedBytes + 1, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCodec codec;
    codec.answer = c.decoderAnswer;
    FakeRenderer renderer;
    // Holds exactly `received` bytes, whatever length the header claims.
    const std::vector<uint8_t> packet = Packet(c.received, c.total, c.marker);
    EXPECT_EQ(c.played, PlayAudioPacket(&codec, &renderer, packet.data(), c.received));
    EXPECT_EQ(c.decodedInput >= 0 ? 1 : 0, codec.decodeCalls);
    EXPECT_EQ(c.decodedInput, codec.lastDecodeLength);
    EXPECT_EQ(c.played > 0 ? 1 : 0, renderer.writes);
    if (c.played > 0) {
      ASSERT_EQ(static_cast<size_t>(c.played), renderer.written.size());
      // The fake codec copies, so what was played must equal the payload behind the 20 header
      // bytes, without trailing bytes.
      EXPECT_EQ(0, std::memcmp(packet.data() + 20, renderer.written.data(), renderer.written.size()));
    }
  }
}

TEST(AudioPacketTest, NoRendererOrNoCodecPlaysNothing) {
  const std::vector<uint8_t> packet = Packet(120, 120);
  FakeCodec codec;
  FakeRenderer renderer;
  EXPECT_EQ(0, PlayAudioPacket(&codec, nullptr, packet.data(), 120));
  EXPECT_EQ(0, PlayAudioPacket(nullptr, &renderer, packet.data(), 120));
  EXPECT_EQ(0, PlayAudioPacket(&codec, &renderer, nullptr, 120));
  // A missing renderer stops the packet before decoding, not just before the write.
  EXPECT_EQ(0, codec.decodeCalls);
  EXPECT_EQ(0, renderer.writes);
}

// A datagram shorter than the header ends right before a page that cannot be
// read: the length field, which would lie beyond it, must not be read.
TEST(AudioPacketTest, ShortPacketIsDroppedWithoutReadingPastItsEnd) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  uint8_t* bytes = static_cast<uint8_t*>(area);
  // The first page stays usable and any access to the second one faults, which turns a read past
  // the packet into a crash.
  ASSERT_EQ(0, mprotect(bytes + page, page, PROT_NONE));
  FakeCodec codec;
  FakeRenderer renderer;
  for (int32_t received : {4, 10, 16, 17, 19}) {
    SCOPED_TRACE(received);
    // Puts the packet's last byte at the end of the readable page. With 17 bytes, byte 16 is
    // readable but byte 17 is not, so even half of the length field is covered.
    uint8_t* packet = bytes + page - received;
    std::memset(packet, 0, static_cast<size_t>(received));
    // The marker is valid, so the packet can only be refused for its length.
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(kAudioPacketMarker >> (8 * i));
    EXPECT_EQ(0, PlayAudioPacket(&codec, &renderer, packet, received));
  }
  EXPECT_EQ(0, codec.decodeCalls);
  EXPECT_EQ(0, renderer.writes);
  munmap(area, 2 * page);
}

TEST(AudioPacketTest, MarkerRecognition) {
  const std::vector<uint8_t> audio = Packet(20, 20);
  // Four bytes are enough to recognise the marker; the rest of the header is not needed.
  EXPECT_TRUE(IsAudioPacket(audio.data(), 4));
  EXPECT_FALSE(IsAudioPacket(audio.data(), 3));
  EXPECT_FALSE(IsAudioPacket(nullptr, 20));
  const std::vector<uint8_t> other = Packet(20, 20, 0x12345678u);
  EXPECT_FALSE(IsAudioPacket(other.data(), 20));
}

// A renderer whose Write keeps nothing, so that only the paths' own
// allocations are counted.
class CountingRenderer final : public IAudioRenderer {
 public:
  bool Start() override { return true; }
  bool Write(const uint8_t*, int32_t length) override {
    bytes += length;
    return true;
  }
  bool Reserved3(intptr_t) override { return false; }
  bool Close() override { return true; }
  bool IsStarted() override { return true; }
  bool Stop() override { return true; }
  int64_t bytes = 0;
};

TEST(AudioPacketTest, NeitherPathAllocates) {
  FakeCodec codec;
  CountingRenderer renderer;
  uint8_t frame[320] = {};
  AudioPacketBuffer packet;
  // Switched on after the setup and off before the expectations, so that only the two paths are
  // counted and not what gtest may allocate.
  counting = true;
  allocations = 0;
  for (int i = 0; i < 100; ++i) {
    const int32_t total = BuildAudioPacket(&codec, frame, sizeof(frame), packet);
    PlayAudioPacket(&codec, &renderer, packet, total);
  }
  counting = false;
  EXPECT_EQ(0, allocations);
  // Proves that the packets were really played: 100 rounds of 320 bytes make 32000. Had they been
  // refused early, the count of 0 allocations would mean nothing.
  EXPECT_EQ(100 * 320, renderer.bytes);
}

}  // namespace
}  // namespace veq
