// ComponentRegistry: one module's access to the process's component table,
// which maps a ComponentId to a factory and to the instance last made by it.
//
// The table lives in the component section (support/component_section.h), named
// after the process id, so every module of the process reaches the same one.
// A module's registry pointer is the address of the cell that designates the
// table in use; it is taken from the section's `tableCell` when the module
// registers while it has none, and kept once it is set. This library registers
// only once, at load, to open the section: if no components module has
// published a table by then, it never sees one. A components module publishes
// its table and registers its components with PublishComponents.
//
// Threads: the table has no lock. Modules write it while they load (on the
// loading thread); afterwards any thread may look components up, and Get
// writes the entry's `instance`, which the library does only from the host's
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/component.h"
#include "support/component_section.h"
#include "platform/shared_memory.h"

namespace veq {

// The section of process 1234 is named "1234 PlugMemoryShare".
constexpr char kComponentSectionSuffix[] = " PlugMemoryShare";
constexpr size_t kComponentSectionNameBytes = 32;  // 10 digits + suffix + zero, rounded up

// Writes the section name of `processId` into `buffer`. False when it does not
// fit into `capacity` bytes.
bool FormatComponentSectionName(uint32_t processId, char* buffer, size_t capacity);

struct ComponentRegistration {
  ComponentId id;
  ComponentFactory factory;
};

class ComponentRegistry {
 public:
  // A registry for the section of `processId`. Each module has one, for its own
  // process (ModuleComponentRegistry), that lives as long as the process; tests
  // make their own on other names.
  explicit ComponentRegistry(uint32_t processId);

  ComponentRegistry(const ComponentRegistry&) = delete;
  ComponentRegistry& operator=(const ComponentRegistry&) = delete;

  // Opens the section on first use (creating it when no module has) and takes
  // the registry pointer from it. With a factory, appends an entry: to the
  // table in use once the pointer is set, else to the section just opened.
  // False when the section cannot be opened, when there is no table to write
  // into, or when the table is full (nothing is written then). With a null
  // factory, true when the section is open.
  bool Register(ComponentId id, ComponentFactory factory);

  // What a components module does while it loads: opens the section, makes
  // the section's own table the one in use unless another module has already
  // published one, takes the registry pointer and registers each entry of
  // `list`. True when every entry was registered.
  bool Publish(const ComponentRegistration* list, int32_t count);

  // The first entry registered under `id`, or null (also without a table).
  ComponentEntry* Find(ComponentId id) const;

  // An instance of the component `id`, owned by the caller, who gives it up
  // with Release. With `fresh` false and an instance stored in the entry, that
  // instance, after AddRef. Otherwise a new one from the factory, initialised
  // and stored in the entry; null when the factory or Initialize fails (the
  // entry then keeps its previous instance).
  IComponent* Get(ComponentId id, bool fresh);

  // The registry pointer: the cell designating the table, or null.
  const uintptr_t* Cell() const { return cell_; }

 private:
  bool OpenSection();
  ComponentSection* Table() const;
  static bool Append(ComponentSection* table, ComponentId id, ComponentFactory factory);

  const uint32_t processId_;
  ComponentSection* view_ = nullptr;  // this registry's view of the section
  uintptr_t* cell_ = nullptr;         // the registry pointer
  // The handle this registry created the section with, if it did; never
  // closed, since the section's name lives as long as a handle is open.
  platform::SectionHandle creatorHandle_ = nullptr;
};

// This module's registry, for the calling process.
ComponentRegistry& ModuleComponentRegistry();

// The operations of this module's registry.
bool RegisterComponent(ComponentId id, ComponentFactory factory);
ComponentEntry* FindComponent(ComponentId id);
IComponent* GetComponent(ComponentId id, bool fresh);
bool PublishComponents(const ComponentRegistration* list, int32_t count);

}  // namespace veq
