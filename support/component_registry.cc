/*
 * Keeps a table of component factories in a named shared section and makes or shares instances
 * from it. Registering or publishing first maps the section, then takes the address of a cell from
 * its header; lookups go through that cell to the table on every call. Until a table has been
 * published the cell pointer stays null and lookups find nothing. The free functions at the end
 * forward to one registry per module.
 */
#include "support/component_registry.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace veq {

bool FormatComponentSectionName(uint32_t processId, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  const int written = std::snprintf(buffer, capacity, "%u%s", static_cast<unsigned>(processId),
                                    kComponentSectionSuffix);
  // snprintf returns the length without the terminating zero, so a result equal to the capacity
  // was cut. Process 1234 gives 4 + 16 = 20 characters and needs 21 bytes.
  return written > 0 && static_cast<size_t>(written) < capacity;
}

ComponentRegistry::ComponentRegistry(uint32_t processId) : processId_(processId) {}

bool ComponentRegistry::OpenSection() {
  // Repeated calls reuse the view; after a failure it is still null, so the next call tries again.
  if (view_ != nullptr) return true;
  char name[kComponentSectionNameBytes];
  if (!FormatComponentSectionName(processId_, name, sizeof(name))) return false;
  bool existed = false;
  platform::SectionHandle handle =
      platform::CreateOrOpenSection(name, kComponentSectionBytes, &existed);
  if (handle == nullptr) return false;
  auto* view = static_cast<ComponentSection*>(platform::MapSection(handle));
  if (view == nullptr) {
    platform::CloseSection(handle);
    return false;
  }
  if (existed) {
    // The creator keeps its handle open for the process; ours is not needed.
    platform::CloseSection(handle);
  } else {
    // Only the creator fills in the header. Doing so for an existing section would erase a table
    // cell that is already published.
    view->creatorView = reinterpret_cast<uintptr_t>(view);
    view->sectionHandle = reinterpret_cast<uintptr_t>(handle);
    view->tableCell = 0;
    creatorHandle_ = handle;
  }
  view_ = view;
  return true;
}

ComponentSection* ComponentRegistry::Table() const {
  if (cell_ == nullptr) return nullptr;
  // The cell is read anew each time, so a change of the table it designates takes effect at once.
  // A zero in it yields null, which Append and Find check for.
  return reinterpret_cast<ComponentSection*>(*cell_);
}

bool ComponentRegistry::Append(ComponentSection* table, ComponentId id,
                               ComponentFactory factory) {
  if (table == nullptr) return false;
  const int32_t index = table->count;
  // The count comes from shared memory, hence the check at both ends. In a 64-bit build index 125
  // is the last accepted; a count of 126 means full.
  if (index < 0 || index >= kComponentCapacity) return false;
  ComponentEntry& entry = table->entries[index];
  entry.id = id;
  entry.factory = reinterpret_cast<uintptr_t>(factory);
  entry.instance = 0;
  table->count = index + 1;
  return true;
}

bool ComponentRegistry::Register(ComponentId id, ComponentFactory factory) {
  if (cell_ != nullptr) {
    return factory == nullptr || Append(Table(), id, factory);
  }
  if (!OpenSection()) return false;
  // With no cell yet, the entry goes straight into the mapped section. The cell is taken even if
  // the append fails, and stays null while nothing is published, so a later call looks again.
  const bool appended = factory == nullptr || Append(view_, id, factory);
  cell_ = reinterpret_cast<uintptr_t*>(view_->tableCell);
  return appended;
}

bool ComponentRegistry::Publish(const ComponentRegistration* list, int32_t count) {
  if (!OpenSection()) return false;
  if (view_->tableCell == 0) {
    // The cell is the creator's view word, which holds the section's address
    // in every module of the process.
    if (view_->creatorView == 0) view_->creatorView = reinterpret_cast<uintptr_t>(view_);
    view_->tableCell = reinterpret_cast<uintptr_t>(&view_->creatorView);
  }
  cell_ = reinterpret_cast<uintptr_t*>(view_->tableCell);
  bool all = true;
  for (int32_t i = 0; list != nullptr && i < count; ++i) {
    // Append stands left of the && so that one failed entry does not keep the later ones from
    // being registered.
    all = Append(Table(), list[i].id, list[i].factory) && all;
  }
  return all;
}

ComponentEntry* ComponentRegistry::Find(ComponentId id) const {
  ComponentSection* table = Table();
  if (table == nullptr) return nullptr;
  // A table written by another module is not trusted to stay in bounds.
  int32_t count = table->count;
  if (count > kComponentCapacity) count = kComponentCapacity;
  for (int32_t i = 0; i < count; ++i) {
    if (table->entries[i].id == id) return &table->entries[i];
  }
  return nullptr;
}

IComponent* ComponentRegistry::Get(ComponentId id, bool fresh) {
  ComponentEntry* entry = Find(id);
  if (entry == nullptr) return nullptr;
  if (!fresh && entry->instance != 0) {
    auto* stored = reinterpret_cast<IComponent*>(entry->instance);
    stored->AddRef();
    return stored;
  }
  auto factory = reinterpret_cast<ComponentFactory>(entry->factory);
  if (factory == nullptr) return nullptr;
  auto* instance = static_cast<IComponent*>(factory());
  if (instance == nullptr) return nullptr;
  if (!instance->Initialize()) {
    // Gives back the factory's reference; the entry has not been touched yet.
    instance->Release();
    return nullptr;
  }
  entry->instance = reinterpret_cast<uintptr_t>(instance);
  return instance;
}

ComponentRegistry& ModuleComponentRegistry() {
  // Built on the first call, which C++ makes safe between threads; the section is not opened until
  // something registers or publishes.
  static ComponentRegistry registry(platform::ProcessId());
  return registry;
}

bool RegisterComponent(ComponentId id, ComponentFactory factory) {
  return ModuleComponentRegistry().Register(id, factory);
}

ComponentEntry* FindComponent(ComponentId id) { return ModuleComponentRegistry().Find(id); }

IComponent* GetComponent(ComponentId id, bool fresh) {
  return ModuleComponentRegistry().Get(id, fresh);
}

bool PublishComponents(const ComponentRegistration* list, int32_t count) {
  return ModuleComponentRegistry().Publish(list, count);
}

}  // namespace veq
