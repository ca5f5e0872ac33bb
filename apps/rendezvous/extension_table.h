// ExtensionTable: what the rendezvous server knows of its clients'
// extensions: for every client that said hello, the endpoint its
// registration came from, the features it asked for, and, once paired, who
// its peer is. The registrations themselves stay in the RegistrationStore;
// this table only follows what the store answered, so it works beside either
// store and the store's interface knows nothing of it.
//
// A client is known by its channel id and the address it registered from:
// the same channel id from another address is another client (an inviter
// that reuses someone's channel id gets an entry of its own and never
// touches the other's).
//
// A registration costs no memory of its own here: its endpoint and, once
// paired, its peer go into one slot of a fixed array of kRecentSlots (found
// by a hash of the key, compared in full; a later registration whose key
// falls on the same slot takes it), from which a hello that follows the
// registration makes an entry (kDefaultRecentSlots unless the owner says
// otherwise). A client that never says hello has no entry;
// one whose slot was taken before its hello is not answered and says hello
// again behind its next registration. Entries are bounded like the
// registrations: at most `capacity`, each kept for `lifetimeMs` from its
// hello, or `pairedLingerMs` from its pairing. A full table takes no new
// entries; their hellos go unanswered, and the calls go on as with a server
// without extensions.
//
// Beside a store that answers later, a hello can come before the store has
// answered the registration it follows (a client sends both at once): such a
// hello is parked in one of kParkedSlots (like the recent slots, a later one
// takes the slot) and taken up when its registration is answered, within
// kParkedMs.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veq {

// Slots for the registrations whose hellos may follow (160 bytes each,
// whatever the number of registrations held); a power of two.
constexpr size_t kDefaultRecentSlots = 1 << 14;
// A key: a channel id of at most 64 bytes (as the server takes them), a
// separator and the four address bytes.
constexpr size_t kMaxExtensionKeyLength = 64 + 1 + 4;
// Hellos waiting for their registration's answer from the store, and how long.
constexpr size_t kParkedSlots = 1 << 10;
constexpr uint64_t kParkedMs = 2000;

struct ExtensionEntry {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;
  uint32_t storageId = 0;  // of the registration the client made here
  bool invitee = false;    // the client is that registration's invitee
  bool hello = false;     // an EXT_HELLO came from the registration's endpoint
  uint32_t features = 0;  // asked for in the last hello, known bits only
  bool paired = false;
  std::string peerKey;    // the peer's key, once paired
  bool peerSent = false;  // EXT_PEER went to both sides once
  uint64_t token = 0;     // names the client in its TURN credential; 0 until set
  uint32_t forwards = 0;  // EXT_RELAY_ADDRESS passed on for this client
  uint64_t expiresAtMs = 0;
};

class ExtensionTable {
 public:
  // `recentSlots` is rounded up to a power of two.
  ExtensionTable(size_t capacity, uint64_t lifetimeMs, uint64_t pairedLingerMs,
                 size_t recentSlots = kDefaultRecentSlots);
  ExtensionTable(const ExtensionTable&) = delete;
  ExtensionTable& operator=(const ExtensionTable&) = delete;

  // The key of the client with `channelId` that registers from `address`,
  // and the channel id back from a key.
  static std::string Key(std::string_view channelId, uint32_t address);
  static std::string_view ChannelId(const std::string& key);

  // A registration of the client `key` from `address` was answered; its
  // endpoint is `port` on that address (the store's, which a repeat from
  // another port does not move); it is the inviter or the invitee
  // (`invitee`) of registration `storageId`.
  void Registered(const std::string& key, uint32_t address, uint16_t port, uint32_t storageId,
                  bool invitee, uint64_t nowMs);
  // The two clients are paired; a side with an entry is kept
  // `pairedLingerMs` from now.
  void Pair(const std::string& inviterKey, const std::string& inviteeKey, uint64_t nowMs);

  // The entry of the client `key` for a hello from `port`: the live one,
  // or one made from the client's recent registration; null when the port is
  // not the registration's, no registration is known, or the table is full.
  ExtensionEntry* Hello(const std::string& key, uint16_t port, uint64_t nowMs);

  // The live entry of `key`, or null.
  ExtensionEntry* Find(const std::string& key, uint64_t nowMs);

  // A hello of `key` from `port` asking for `features` that found no
  // registration, kept for kParkedMs; and the parked hello of `key` from
  // `port`, taken out (false when there is none in time).
  void Park(const std::string& key, uint16_t port, uint32_t features, uint64_t nowMs);
  bool TakeParked(const std::string& key, uint16_t port, uint64_t nowMs, uint32_t* features);

  // Drops the entries whose time is up.
  void Expire(uint64_t nowMs);

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Due {
    uint64_t atMs;
    std::string key;
  };
  struct Recent {
    uint8_t keyLength = 0;  // 0: empty
    uint8_t peerLength = 0;  // 0: not paired
    uint16_t port = 0;
    uint32_t address = 0;
    uint64_t expiresAtMs = 0;  // as the registration's
    char key[kMaxExtensionKeyLength];
    char peer[kMaxExtensionKeyLength];
    // After the texts, in what their odd length leaves: a slot stays 160 bytes.
    bool invitee = false;
    uint32_t storageId = 0;

    bool Holds(const std::string& other) const {
      return keyLength == other.size() && other.compare(0, keyLength, key, keyLength) == 0;
    }
  };
  struct Parked {
    uint8_t keyLength = 0;  // 0: empty
    uint16_t port = 0;
    uint32_t features = 0;
    uint64_t atMs = 0;
    char key[kMaxExtensionKeyLength];
  };
  Recent& SlotOf(const std::string& key);
  void Schedule(std::deque<Due>& queue, const std::string& key, uint64_t atMs);
  void Pop(std::deque<Due>& queue, uint64_t nowMs);

  const size_t capacity_;
  const uint64_t lifetimeMs_;
  const uint64_t pairedLingerMs_;
  std::unordered_map<std::string, ExtensionEntry> entries_;
  // Each in the order the entries expire (one lifetime per queue); an entry
  // that was moved to the other queue or made anew leaves a stale item, which
  // is skipped when its time comes.
  std::deque<Due> unpairedDue_;
  std::deque<Due> pairedDue_;
  std::vector<Recent> recent_;  // a power of two of them
  std::vector<Parked> parked_;  // kParkedSlots once the first hello is parked
  size_t parkedCount_ = 0;      // slots holding a hello, perhaps out of time
};

}  // namespace veq
