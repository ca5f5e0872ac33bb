// The layout of the component section: the named shared memory through which
// the modules of one process find each other's audio components.
//
// The section is 3072 bytes. Its header names the table in use, then come the
// entries in the order of registration:
//
//   tableCell      address of a cell that holds the address of the table in use
//   sectionHandle  the creating module's handle of the section
//   creatorView    the address at which the creating module mapped the section
//   count          entries in use, signed 32-bit
//   entries        count entries of { id, factory, instance }
//
// In a 32-bit build every field is 4 bytes: the header is 16 bytes, an entry
// 12, and 254 entries fit. In a 64-bit build the addresses and the handle are
// pointer-sized, `count` and `id` stay signed 32-bit with natural alignment:
// the header is 32 bytes, an entry 24, and 126 entries fit. The layout is one
// template over the width of an address, so both widths are checked here in
// every build. A table that a cell designates has this same layout from
// `count` on; normally it is a section itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/component.h"

namespace veq {

constexpr size_t kComponentSectionBytes = 3072;

template <typename Word>
struct ComponentEntryLayout {
  ComponentId id;
  alignas(Word) Word factory;   // ComponentFactory
  alignas(Word) Word instance;  // IComponent*, last made through this entry
};

template <typename Word, int32_t Capacity>
struct ComponentSectionLayout {
  alignas(Word) Word tableCell;      // address of a Word holding the table's address
  alignas(Word) Word sectionHandle;  // platform::SectionHandle of the creator
  alignas(Word) Word creatorView;    // the creator's view, the usual table
  int32_t count;
  ComponentEntryLayout<Word> entries[Capacity];
};

// How many entries fit into the section for an address width.
template <typename Word>
constexpr int32_t ComponentCapacityFor() {
  using Probe = ComponentSectionLayout<Word, 1>;
  return static_cast<int32_t>((kComponentSectionBytes - offsetof(Probe, entries)) /
                              sizeof(ComponentEntryLayout<Word>));
}

template <typename Word>
using ComponentSectionOf = ComponentSectionLayout<Word, ComponentCapacityFor<Word>()>;

// 32-bit addresses: the section byte for byte as every module of such a
// process expects it.
using Section32 = ComponentSectionOf<uint32_t>;
static_assert(sizeof(ComponentEntryLayout<uint32_t>) == 12);
static_assert(offsetof(ComponentEntryLayout<uint32_t>, factory) == 4);
static_assert(offsetof(ComponentEntryLayout<uint32_t>, instance) == 8);
static_assert(offsetof(Section32, tableCell) == 0);
static_assert(offsetof(Section32, sectionHandle) == 4);
static_assert(offsetof(Section32, creatorView) == 8);
static_assert(offsetof(Section32, count) == 12);
static_assert(offsetof(Section32, entries) == 16);
static_assert(ComponentCapacityFor<uint32_t>() == 254);
static_assert(sizeof(Section32) == 3064);  // the last 8 bytes are never written

// 64-bit addresses.
using Section64 = ComponentSectionOf<uint64_t>;
static_assert(sizeof(ComponentEntryLayout<uint64_t>) == 24);
static_assert(offsetof(ComponentEntryLayout<uint64_t>, factory) == 8);
static_assert(offsetof(ComponentEntryLayout<uint64_t>, instance) == 16);
static_assert(offsetof(Section64, tableCell) == 0);
static_assert(offsetof(Section64, sectionHandle) == 8);
static_assert(offsetof(Section64, creatorView) == 16);
static_assert(offsetof(Section64, count) == 24);
static_assert(offsetof(Section64, entries) == 32);
static_assert(ComponentCapacityFor<uint64_t>() == 126);
static_assert(sizeof(Section64) == 3056);  // the last 16 bytes are never written

// The layout of this build.
using ComponentEntry = ComponentEntryLayout<uintptr_t>;
using ComponentSection = ComponentSectionOf<uintptr_t>;
constexpr int32_t kComponentCapacity = ComponentCapacityFor<uintptr_t>();
static_assert(sizeof(ComponentSection) <= kComponentSectionBytes);

}  // namespace veq
