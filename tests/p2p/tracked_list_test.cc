/*
 * Checks a first-in first-out list of borrowed pointers through its links, its count and the leak
 * report it prints. Walk turns the linked entries into a string, and Report captures what
 * ReleaseWithReport writes. Removals are followed by another Append, because a stale tail shows
 * only when something is linked after it. The payloads are addresses of local variables, so the
 * list must not free them.
 */
#include "p2p/tracked_list.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

// Not a pure query: it empties the list, so a second call on the same list returns an empty
// string.
std::string Report(TrackedList& list) {
  return test::CaptureOutput([&list](std::FILE* out) { list.ReleaseWithReport(out); });
}

// Walks the list from the head and checks that count and tail agree with it.
std::string Walk(const TrackedList& list) {
  std::string order;
  int counted = 0;
  for (TrackedList::Entry* entry = list.head(); entry != nullptr; entry = entry->next) {
    // Reads each payload as a char, so a list walked here must not hold a null payload.
    order += *static_cast<const char*>(entry->payload);
    ++counted;
  }
  EXPECT_EQ(counted, list.count());
  return order;
}

TEST(TrackedListTest, FirstInFirstOut) {
  TrackedList list;
  char a = 'a', b = 'b', c = 'c';
  EXPECT_EQ(list.Take(), nullptr);
  EXPECT_EQ(list.Append(&a), 0);
  EXPECT_EQ(list.Append(&b), 0);
  EXPECT_EQ(list.Take(), &a);
  EXPECT_EQ(list.Append(&c), 0);
  EXPECT_EQ(Walk(list), "bc");
  EXPECT_EQ(list.Take(), &b);
  EXPECT_EQ(list.Take(), &c);
  EXPECT_EQ(list.Take(), nullptr);
  // The extra Take on the empty list must not push the count below 0.
  EXPECT_EQ(list.count(), 0);
  // An emptied list appends from scratch.
  EXPECT_EQ(list.Append(&a), 0);
  EXPECT_EQ(Walk(list), "a");
}

TEST(TrackedListTest, UnlinkKeepsHeadTailAndCount) {
  struct Case {
    const char* name;
    int unlink;  // position to remove from "abcd"
    const char* left;
  };
  const Case cases[] = {{"head", 0, "bcd"}, {"middle", 2, "abd"}, {"tail", 3, "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char items[] = "abcd";
    TrackedList list;
    for (int i = 0; i < 4; ++i) list.Append(&items[i]);
    // Unlink needs the entry before the one removed, and the head has none. For "tail" the loop
    // stops with previous at 'c' and entry at 'd'.
    TrackedList::Entry* previous = nullptr;
    TrackedList::Entry* entry = list.head();
    for (int i = 0; i < c.unlink; ++i) {
      previous = entry;
      entry = entry->next;
    }
    list.Unlink(entry, previous);
    EXPECT_EQ(Walk(list), c.left);
    // The tail is right when appending continues after it.
    char e = 'e';
    list.Append(&e);
    // In the "tail" case a tail still pointing at 'd' would link 'e' behind the removed entry, and
    // the walk would give "abc" instead of "abce".
    EXPECT_EQ(Walk(list), std::string(c.left) + "e");
  }

  TrackedList single;
  char only = 'x';
  single.Append(&only);
  // The sole entry is both head and tail, so both have to be reset.
  single.Unlink(single.head(), nullptr);
  EXPECT_TRUE(single.empty());
  EXPECT_EQ(single.count(), 0);
  single.Append(&only);
  EXPECT_EQ(Walk(single), "x");
}

TEST(TrackedListTest, LeakReportNamesEachListedPayload) {
  TrackedList list;
  int first = 0, second = 0;
  list.Append(&first);
  list.Append(nullptr);  // an absent payload is not reported
  list.Append(&second);

  // Each line takes at most 15 + 20 + 2 = 37 characters with a 64-bit address, so two lines and
  // the terminator need 75.
  char expected[128];
  std::snprintf(expected, sizeof expected, "Memory leak at %" PRIdPTR ";\nMemory leak at %" PRIdPTR ";\n",
                static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&first)),
                static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&second)));
  EXPECT_EQ(Report(list), expected);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Report(list), "");
}

}  // namespace
}  // namespace veq
