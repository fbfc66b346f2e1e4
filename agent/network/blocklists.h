// The four in-memory blocklists the feeds fill, held compactly:
// - IpBlocklist: exact-string set of dotted IPv4 addresses. Canonical quads ("1.2.3.4") are
//   32-bit integers in an open-addressed table (about 8 bytes each: one memory access per
//   lookup, as the network scan's lookups want); the rare others ("01.2.3.4", "999.1.1.1", which
//   an IP feed may list but no address parser accepts) are strings in a side set. Matching stays
//   exact-string: a canonical text and its integer determine each other.
// - DomainBlocklist: set of entries, the names in a chunked arena and a sorted array of 8-byte
//   items, a 32-bit hash of the name and its place in the arena (8 bytes plus the name per
//   entry). The hash only finds candidates: a lookup answers yes only when a candidate's text
//   equals the name, so two names of one hash never stand for each other.
// The sorted array carries an index of where each group of items with the same top bits begins,
// so that a lookup is one index read and a binary search over a few items. Inserts come in
// groups (a feed at a time): a group is sorted and merged into a new array, which replaces the
// old one whole. The large arrays and arena chunks come in whole pages from the system
// (platform/large_memory.h).
// - NetworkIndex: the networks of the CIDR feeds as sorted, merged address ranges per family;
//   a lookup is a binary search and answers exactly what a walk over every network would.
// - NrdSet: the keys of newly registered domains as a sorted array of 64-bit integers.
//
// Threads: IpBlocklist and DomainBlocklist take inserts from one writer at a time (a refresh)
// while any thread looks up or reads the size; each holds a reader-writer lock, taken once per
// group of inserts (DomainBlocklist: only to put the merged array in place). NetworkIndex and
// NrdSet never change once built: a refresh builds new ones and publishes them with an atomic
// swap of a shared pointer (see ThreatFeeds).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/network/feed_text.h"

namespace agent::network {

namespace detail {

// A fixed-size array of zeroed elements; large ones come in whole (huge) pages from the system.
template <typename T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t size);
  ~ZeroedArray() { release(); }
  ZeroedArray(ZeroedArray&& other) noexcept { *this = std::move(other); }
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      pages_ = other.pages_;
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release() noexcept;

  T* data_ = nullptr;
  std::size_t size_ = 0;
  bool pages_ = false;
};

// A sorted array of distinct 64-bit items, ordered by their top 32 bits (the key), with the index
// of their buckets (groups of items with the same top bits of the key).
template <typename T>
class SortedArray {
 public:
  static std::uint32_t key_of(T value) {
    return static_cast<std::uint32_t>(value >> (sizeof(T) * 8 - 32));
  }

  // The items whose key is `key`, in order.
  std::pair<const T*, const T*> equal_keys(std::uint32_t key) const;
  std::size_t size() const { return size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }

  // A new array of these items and `added` (any order); of added items with one key, one that
  // `same` finds equal to an item kept before it is dropped.
  template <typename Same>
  SortedArray merged(std::vector<T>& added, Same same) const;

 private:
  std::size_t bucket_of(std::uint32_t key) const { return bits_ == 0 ? 0 : key >> (32 - bits_); }

  ZeroedArray<T> items_;
  std::size_t size_ = 0;
  unsigned bits_ = 0;
  std::vector<std::uint32_t> starts_;  // 2^bits_ + 1 entries once there are items
};

// Open-addressed set of 32-bit integers, linear probing, at most 3/4 full.
class U32Set {
 public:
  bool insert(std::uint32_t value);
  // Makes room for `count` values without growing again.
  void reserve(std::size_t count);
  // Inserts many, prefetching their slots ahead of the probes.
  void insert_many(const std::uint32_t* values, std::size_t count);
  bool contains(std::uint32_t value) const;
  std::size_t size() const { return count_ + (has_zero_ ? 1 : 0); }
  std::size_t capacity_bytes() const { return slots_.size() * sizeof(std::uint32_t); }

 private:
  std::size_t slot_of(std::uint32_t value) const;
  void grow();

  ZeroedArray<std::uint32_t> slots_;  // 0 marks an empty slot; zero itself lives in has_zero_
  std::size_t count_ = 0;
  unsigned bits_ = 0;
  bool has_zero_ = false;
};

std::uint64_t hash_bytes(std::string_view text);

}  // namespace detail

class IpBlocklist {
 public:
  // Collects entries and inserts them in groups, so that the lock is taken once per group.
  // Entries must have the dotted shape of `ip_feed_entry`.
  class Batch {
   public:
    explicit Batch(IpBlocklist& list) : list_(list) {}
    // Flushes what is left; call flush() first to see a failure.
    ~Batch() {
      try {
        flush();
      } catch (...) {
      }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void add(std::string_view dotted);
    void add(const IpFeedEntry& entry);
    void flush();

   private:
    IpBlocklist& list_;
    std::vector<std::uint32_t> canonical_;
    std::vector<std::string> others_;
  };

  bool contains(std::string_view address) const;
  // The same for an address already parsed from its canonical text.
  bool contains(std::uint32_t canonical) const;
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  // Makes room for this many entries in all (a load that knows its size grows the table once).
  void reserve(std::size_t count);

 private:
  mutable std::shared_mutex mutex_;
  detail::U32Set canonical_;
  std::unordered_set<std::string> others_;
  std::atomic<std::size_t> size_{0};
};

class DomainBlocklist {
 public:
  using Hash = std::uint32_t (*)(std::string_view);

  // Collects entries, each stored in the arena as it is added unless the list has it already,
  // and merges them in as one group at the flush (the end of a feed).
  class Batch {
   public:
    explicit Batch(DomainBlocklist& list) : list_(list) {}
    // Flushes what is left; call flush() first to see a failure.
    ~Batch() {
      try {
        flush();
      } catch (...) {
      }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void reserve(std::size_t count) { pending_.reserve(count); }
    void add(std::string_view entry);
    void flush();

   private:
    DomainBlocklist& list_;
    std::vector<std::uint64_t> pending_;  // hash << 32 | place
  };

  // `hash` finds the candidates for a name (a test may give one that collides often).
  explicit DomainBlocklist(Hash hash = default_hash) : hash_(hash) {}
  DomainBlocklist(const DomainBlocklist&) = delete;
  DomainBlocklist& operator=(const DomainBlocklist&) = delete;

  bool contains(std::string_view entry) const;
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

  static std::uint32_t default_hash(std::string_view text);

 private:
  static constexpr unsigned kChunkBits = 21;  // arena chunks of at most 2 MiB
  static constexpr std::size_t kMaxChunks = std::size_t{1} << (32 - kChunkBits);

  bool find_locked(std::string_view entry, std::uint32_t hash) const;
  std::string_view entry_at(std::uint32_t place) const;
  std::uint32_t store(std::string_view entry);

  Hash hash_;
  mutable std::shared_mutex mutex_;
  detail::SortedArray<std::uint64_t> items_;
  // The arena: chunks that never move once made, so that a lookup may read one while the
  // writer fills another. Only the writer (one refresh at a time) adds to it.
  std::unique_ptr<detail::ZeroedArray<char>[]> chunks_;
  std::size_t chunk_count_ = 0;
  std::size_t chunk_size_ = 0;  // size of the current chunk
  std::size_t chunk_used_ = 0;  // bytes used in it
  std::size_t current_chunk_ = 0;
  bool have_chunk_ = false;
  std::atomic<std::size_t> size_{0};
};

struct U128 {
  std::uint64_t hi = 0, lo = 0;
  friend auto operator<=>(const U128&, const U128&) = default;
};

class NetworkIndex {
 public:
  class Builder {
   public:
    void add(const IpNetwork& network);
    std::size_t size() const { return count_; }
    std::shared_ptr<const NetworkIndex> build();

   private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
    std::vector<std::pair<U128, U128>> v6_;
    std::size_t count_ = 0;
  };

  bool contains(std::uint32_t ipv4) const;
  bool contains(const std::array<std::uint8_t, 16>& ipv6) const;
  // The networks loaded, duplicates included.
  std::size_t size() const { return count_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;  // disjoint [first, last], sorted
  // One bit per /16 that some IPv4 range reaches: most addresses looked up are in none, and
  // are told so without a search.
  std::vector<std::uint64_t> v4_reached_;
  std::vector<std::pair<U128, U128>> v6_;
  std::size_t count_ = 0;
};

// The key of a newly registered domain: the first 8 bytes of the SHA-256 digest of its UTF-8
// bytes, big-endian.
std::uint64_t nrd_key(std::string_view domain);

class NrdSet {
 public:
  class Builder {
   public:
    void reserve(std::size_t n) { keys_.reserve(n); }
    void add(std::uint64_t key) { keys_.push_back(key); }
    std::shared_ptr<const NrdSet> build();

   private:
    std::vector<std::uint64_t> keys_;
  };

  bool contains(std::uint64_t key) const;
  // Distinct keys.
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::uint64_t> keys_;  // sorted, distinct
};

}  // namespace agent::network
