/*
 * Fills and queries the agent's in-memory blocklists. IP entries are gathered in a batch and,
 * under the write lock, go into an open-addressed integer table or a string set. Domain names are
 * copied into a chunked arena with a length prefix. Each name yields a hash<<32|place item, and a
 * flush merges the pending items into a new SortedArray that replaces the old one under the lock.
 * Network ranges and NRD keys are sorted once by their builders, which then hand over immutable
 * sets.
 */
#include "agent/network/blocklists.h"

// SHA256_Init and friends are deprecated in OpenSSL 3 in favour of EVP, and still supported.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/large_memory.h"

namespace agent::network {
namespace {

// An IP batch flushes once it holds this many entries, so the lock is taken once per 4096 adds.
constexpr std::size_t kBatch = 4096;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Final mixing step of hash_bytes; default_hash keeps only the top 32 bits of its result.
inline std::uint64_t fmix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Bytes of the 7-bits-per-byte length prefix that store writes: 127 takes 1, 128 and 300 take 2.
inline std::size_t varint_size(std::size_t n) {
  std::size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// Big-endian, so comparing hi then lo (U128's operator<=>) follows address order.
U128 to_u128(const std::array<std::uint8_t, 16>& bytes) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | bytes[i];
  return v;
}

template <typename T>
void merge_ranges(std::vector<std::pair<T, T>>& ranges) {
  // After sorting by start, a range starting at or before the last kept end is folded into it:
  // [1,5],[3,9],[11,12] becomes [1,9],[11,12]. Touching ranges such as [1,5],[6,9] stay apart,
  // which in_ranges answers the same for.
  std::sort(ranges.begin(), ranges.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (out > 0 && ranges[i].first <= ranges[out - 1].second) {
      ranges[out - 1].second = std::max(ranges[out - 1].second, ranges[i].second);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
  ranges.shrink_to_fit();
}

template <typename T>
bool in_ranges(const std::vector<std::pair<T, T>>& ranges, const T& value) {
  // Ranges are disjoint and sorted, so only the one before the first range starting after the
  // value can hold it: for [1,9],[11,12] and 10 that is [1,9], and 10 > 9 gives false.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                             [](const T& v, const std::pair<T, T>& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return value <= it->second;
}

}  // namespace

namespace detail {

template <typename T>
ZeroedArray<T>::ZeroedArray(std::size_t size) : size_(size) {
  // An empty array keeps a null pointer, which release leaves alone.
  if (size == 0) return;
  const std::size_t bytes = size * sizeof(T);
  // Arrays of 256 KiB or more come from the page allocator; pages_ makes release use the matching
  // free.
  pages_ = bytes >= 256 * 1024;
  data_ = static_cast<T*>(pages_ ? platform::allocate_zeroed_pages(bytes)
                                 : std::calloc(size, sizeof(T)));
  if (!data_) throw std::bad_alloc();
}

template <typename T>
void ZeroedArray<T>::release() noexcept {
  if (!data_) return;
  if (pages_) {
    platform::release_pages(data_, size_ * sizeof(T));
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

// The only element types for which the constructor and release are compiled.
template class ZeroedArray<char>;
template class ZeroedArray<std::uint32_t>;
template class ZeroedArray<std::uint64_t>;

std::uint64_t hash_bytes(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  // Seeding with the length keeps "a" and "a\0" apart, although their zero-padded tails give the
  // same word.
  std::uint64_t h = kGolden ^ (n * 0xc2b2ae3d27d4eb4full);
  while (n >= 8) {
    std::uint64_t w;
    // memcpy reads the word without an alignment requirement; its value follows the host byte
    // order.
    std::memcpy(&w, p, 8);
    h = (h ^ (w * 0x87c37b91114253d5ull)) * kGolden;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  // A tail of one to seven bytes is zero-extended into one last word.
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ (w * 0x87c37b91114253d5ull)) * kGolden;
  }
  return fmix64(h);
}

template <typename T>
std::pair<const T*, const T*> SortedArray<T>::equal_keys(std::uint32_t key) const {
  // An empty array has no starts_ to read.
  if (size_ == 0) return {nullptr, nullptr};
  const std::size_t bucket = bucket_of(key);
  // The key's bucket lies between two consecutive starts_; a binary search inside it, then a walk
  // over the equal keys, gives the range.
  const T* first = items_.data() + starts_[bucket];
  const T* last = items_.data() + starts_[bucket + 1];
  auto by_key = [](const T& item, std::uint32_t k) { return key_of(item) < k; };
  first = std::lower_bound(first, last, key, by_key);
  const T* stop = first;
  while (stop != last && key_of(*stop) == key) ++stop;
  return {first, stop};
}

template <typename T>
template <typename Same>
SortedArray<T> SortedArray<T>::merged(std::vector<T>& added, Same same) const {
  SortedArray out;
  const std::size_t total = size_ + added.size();
  if (total == 0) return out;
  // Bucket starts are 32-bit, so the total must fit in them.
  if (total >= (std::size_t{1} << 32)) throw std::bad_alloc();
  // About eight items per bucket, at most 2^16 buckets.
  unsigned bits = 0;
  while (bits < 16 && (total >> bits) > 8) ++bits;
  // For 100 items the loop stops at bits 4: 16 buckets of about six items.
  out.bits_ = bits;
  const std::size_t buckets = std::size_t{1} << bits;
  // Both sets of items distributed to their buckets (the old ones first, in order), then each
  // bucket sorted and rid of duplicates, then the buckets closed up.
  std::vector<std::uint32_t> next(buckets + 1, 0);
  // Counts are kept one slot ahead, so the prefix sums below turn them into each bucket's first
  // position.
  for (std::size_t i = 0; i < size_; ++i) ++next[out.bucket_of(key_of(items_[i])) + 1];
  for (T item : added) ++next[out.bucket_of(key_of(item)) + 1];
  for (std::size_t b = 1; b <= buckets; ++b) next[b] += next[b - 1];
  // bounds keeps those starts, because next moves on as items are placed.
  std::vector<std::uint32_t> bounds(next);
  out.items_ = ZeroedArray<T>(total);
  T* items = out.items_.data();
  // Old items go in before added ones, so the stable sort keeps an existing item ahead of a new
  // one with the same key, and that existing item is the one kept.
  for (std::size_t i = 0; i < size_; ++i) items[next[out.bucket_of(key_of(items_[i]))]++] = items_[i];
  for (T item : added) items[next[out.bucket_of(key_of(item))]++] = item;
  // The caller's pending items are used up and the vector left empty.
  added = {};
  out.starts_.assign(buckets + 1, 0);
  // kept is the compacting write cursor; it never passes the read position, so items are rewritten
  // in place.
  std::size_t kept = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    out.starts_[b] = static_cast<std::uint32_t>(kept);
    T* first = items + bounds[b];
    T* last = items + bounds[b + 1];
    std::stable_sort(first, last, [](T x, T y) { return key_of(x) < key_of(y); });
    for (T* p = first; p != last; ++p) {
      bool duplicate = false;
      // Only items already kept in this bucket with the same key are compared with `same`.
      for (std::size_t q = kept; q > out.starts_[b] && key_of(items[q - 1]) == key_of(*p); --q) {
        if (same(items[q - 1], *p)) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) items[kept++] = *p;
    }
  }
  out.starts_[buckets] = static_cast<std::uint32_t>(kept);
  out.size_ = kept;
  return out;
}

template class SortedArray<std::uint64_t>;

std::size_t U32Set::slot_of(std::uint32_t value) const {
  // The top bits_ bits of the product pick the slot: with bits_ 10, a slot from 0 to 1023.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(value) * kGolden) >> (64 - bits_));
}

// Finds the smallest table, at least 1024 slots and never smaller than now, that holds count at
// 3/4 full. For 1000, 4000 > 3072 at 10 bits, so 11 bits (2048 slots). bits_ is set one lower
// because grow adds one.
void U32Set::reserve(std::size_t count) {
  unsigned bits = bits_ == 0 ? 10 : bits_;
  while (count * 4 > (std::size_t{1} << bits) * 3) ++bits;
  if (bits == bits_) return;
  bits_ = bits - 1;
  grow();
}

void U32Set::grow() {
  ZeroedArray<std::uint32_t> old = std::move(slots_);
  // The first growth makes 1024 slots; each later one doubles and rehashes every value.
  bits_ = bits_ == 0 ? 10 : bits_ + 1;
  slots_ = ZeroedArray<std::uint32_t>(std::size_t{1} << bits_);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = 0; j < old.size(); ++j) {
    const std::uint32_t v = old[j];
    if (v == 0) continue;
    std::size_t i = slot_of(v);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = v;
  }
}

bool U32Set::insert(std::uint32_t value) {
  // Zero marks an empty slot, so it is kept in a flag instead.
  if (value == 0) {
    bool added = !has_zero_;
    has_zero_ = true;
    return added;
  }
  // Growing before the table would pass 3/4 full leaves an empty slot for every probe to end at;
  // the first insert grows the empty table.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(value);; i = (i + 1) & mask) {
    if (slots_[i] == value) return false;
    if (slots_[i] == 0) {
      slots_[i] = value;
      ++count_;
      return true;
    }
  }
}

void U32Set::insert_many(const std::uint32_t* values, std::size_t count) {
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < count; ++i) {
    // Prefetching is skipped while the table has no slots.
    if (i + kAhead < count && !slots_.empty()) {
      __builtin_prefetch(&slots_[slot_of(values[i + kAhead])], 1);
    }
    insert(values[i]);
  }
}

bool U32Set::contains(std::uint32_t value) const {
  if (value == 0) return has_zero_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(value);; i = (i + 1) & mask) {
    if (slots_[i] == value) return true;
    if (slots_[i] == 0) return false;
  }
}

}  // namespace detail

// ---- IpBlocklist

void IpBlocklist::Batch::add(std::string_view dotted) {
  // Canonical quads are stored as integers, other dotted shapes as strings.
  if (auto canonical = parse_ipv4(dotted)) {
    canonical_.push_back(*canonical);
  } else {
    others_.emplace_back(dotted);
  }
  if (canonical_.size() + others_.size() >= kBatch) flush();
}

void IpBlocklist::Batch::add(const IpFeedEntry& entry) {
  if (entry.canonical) {
    canonical_.push_back(*entry.canonical);
  } else {
    others_.emplace_back(entry.text);
  }
  if (canonical_.size() + others_.size() >= kBatch) flush();
}

void IpBlocklist::reserve(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The exclusive lock is needed because reserving may rehash the table under readers.
  canonical_.reserve(count);
}

void IpBlocklist::Batch::flush() {
  if (canonical_.empty() && others_.empty()) return;
  {
    std::unique_lock lock(list_.mutex_);
    // One exclusive lock covers the whole group.
    list_.canonical_.insert_many(canonical_.data(), canonical_.size());
    for (auto& other : others_) list_.others_.insert(std::move(other));
    list_.size_.store(list_.canonical_.size() + list_.others_.size(), std::memory_order_relaxed);
  }
  // clear keeps the vectors' capacity for the next group.
  canonical_.clear();
  others_.clear();
}

bool IpBlocklist::contains(std::string_view address) const {
  if (auto canonical = parse_ipv4(address)) return contains(*canonical);
  // Text not of the feed-entry shape cannot be in the string set, so the answer needs no lock or
  // string copy.
  if (!ip_feed_entry(address)) return false;  // only dotted shapes are ever stored
  std::shared_lock lock(mutex_);
  return others_.count(std::string(address)) > 0;
}

bool IpBlocklist::contains(std::uint32_t canonical) const {
  std::shared_lock lock(mutex_);
  return canonical_.contains(canonical);
}

// ---- DomainBlocklist

std::uint32_t DomainBlocklist::default_hash(std::string_view text) {
  return static_cast<std::uint32_t>(detail::hash_bytes(text) >> 32);
}

void DomainBlocklist::Batch::add(std::string_view entry) {
  // Only this thread changes the list: it looks up without the lock, and takes the lock only to
  // put the merged array in place.
  const std::uint32_t hash = list_.hash_(entry);
  // Names already in the list are skipped; a repeat within this batch is not found here, and the
  // merge drops it.
  if (list_.find_locked(entry, hash)) return;
  // The hash is the item's top 32 bits (the SortedArray key), and the arena place is the low 32.
  pending_.push_back((std::uint64_t{hash} << 32) | list_.store(entry));
}

void DomainBlocklist::Batch::flush() {
  if (pending_.empty()) return;
  // A name listed twice in one group was stored twice; the merge keeps the first.
  auto merged = list_.items_.merged(pending_, [this](std::uint64_t a, std::uint64_t b) {
    return list_.entry_at(static_cast<std::uint32_t>(a)) ==
           list_.entry_at(static_cast<std::uint32_t>(b));
  });
  std::unique_lock lock(list_.mutex_);
  // The old array is freed here, while the lock is held.
  list_.items_ = std::move(merged);
  list_.size_.store(list_.items_.size(), std::memory_order_relaxed);
}

std::string_view DomainBlocklist::entry_at(std::uint32_t place) const {
  // Place (3 << 21) | 100 is chunk 3, offset 100.
  const std::size_t chunk = place >> kChunkBits;
  const std::size_t offset = place & ((1u << kChunkBits) - 1);
  const auto* p = reinterpret_cast<const unsigned char*>(chunks_[chunk].data()) + offset;
  std::size_t length = 0;
  // Decodes the length prefix: bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
  for (unsigned shift = 0;; shift += 7) {
    unsigned char b = *p++;
    length |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(p), length};
}

std::uint32_t DomainBlocklist::store(std::string_view entry) {
  const std::size_t need = varint_size(entry.size()) + entry.size();
  constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  // The chunk table is made on first use, with room for every chunk index a 32-bit place can name.
  if (!chunks_) chunks_ = std::make_unique<detail::ZeroedArray<char>[]>(kMaxChunks);
  std::size_t chunk, offset;
  // Entries over a quarter of a 2 MiB chunk go alone into a chunk of exactly their size.
  if (need > kChunk / 4) {
    // A long entry gets a chunk of its own, so that it wastes no room in the shared ones.
    if (chunk_count_ >= kMaxChunks) throw std::bad_alloc();
    chunks_[chunk_count_] = detail::ZeroedArray<char>(need);
    chunk = chunk_count_++;
    offset = 0;
  } else {
    if (!have_chunk_ || chunk_used_ + need > chunk_size_) {
      // Chunks grow from 4 KiB to 2 MiB, so that a small set stays small.
      if (chunk_count_ >= kMaxChunks) throw std::bad_alloc();
      // Sizes go 4096, 8192, and so on up to 2 MiB. The rest of the full chunk is left unused. The
      // loop below makes the first chunk big enough for the entry.
      chunk_size_ = have_chunk_ ? std::min(kChunk, chunk_size_ * 2) : 4096;
      while (chunk_size_ < need) chunk_size_ *= 2;
      chunks_[chunk_count_] = detail::ZeroedArray<char>(chunk_size_);
      current_chunk_ = chunk_count_++;
      chunk_used_ = 0;
      have_chunk_ = true;
    }
    chunk = current_chunk_;
    offset = chunk_used_;
    chunk_used_ += need;
  }
  auto* p = reinterpret_cast<unsigned char*>(chunks_[chunk].data()) + offset;
  std::size_t n = entry.size();
  // Writes the length as the prefix entry_at reads: low seven bits first, high bit set on every
  // byte but the last.
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  std::memcpy(p, entry.data(), entry.size());
  // The chunk index is below 2^11 and the offset below 2^21, so the place fits 32 bits.
  return static_cast<std::uint32_t>((chunk << kChunkBits) | offset);
}

bool DomainBlocklist::find_locked(std::string_view entry, std::uint32_t hash) const {
  // The caller holds the lock or is the only writer.
  auto [first, last] = items_.equal_keys(hash);
  for (const std::uint64_t* p = first; p != last; ++p) {
    if (entry_at(static_cast<std::uint32_t>(*p)) == entry) return true;
  }
  return false;
}

bool DomainBlocklist::contains(std::string_view entry) const {
  // The hash is computed before taking the lock, to keep the hold short.
  const std::uint32_t hash = hash_(entry);
  std::shared_lock lock(mutex_);
  return find_locked(entry, hash);
}

// ---- NetworkIndex

void NetworkIndex::Builder::add(const IpNetwork& network) {
  // Every network is counted, duplicates included, before ranges merge.
  ++count_;
  if (!network.v6) {
    std::uint32_t first = (std::uint32_t{network.address[0]} << 24) |
                          (std::uint32_t{network.address[1]} << 16) |
                          (std::uint32_t{network.address[2]} << 8) | network.address[3];
    std::uint32_t host = network.prefix >= 32 ? 0 : (~0u >> network.prefix);
    v4_.emplace_back(first, first | host);
    return;
  }
  U128 first = to_u128(network.address);
  U128 last = first;
  int host_bits = 128 - network.prefix;
  // For /48, 80 host bits fill lo and the low 16 bits of hi. For /64, hi stays as it is.
  if (host_bits >= 64) {
    last.lo = ~0ull;
    last.hi |= host_bits >= 128 ? ~0ull : (host_bits == 64 ? 0 : (~0ull >> (128 - host_bits)));
  } else if (host_bits > 0) {
    // For /96, the low 32 bits of lo are set.
    last.lo |= ~0ull >> (64 - host_bits);
  }
  v6_.emplace_back(first, last);
}

std::shared_ptr<const NetworkIndex> NetworkIndex::Builder::build() {
  auto index = std::make_shared<NetworkIndex>();
  merge_ranges(v4_);
  merge_ranges(v6_);
  if (!v4_.empty()) {
    // One bit per /16 is 65536 bits, held in 1024 words.
    index->v4_reached_.assign(65536 / 64, 0);
    for (const auto& [first, last] : v4_) {
      for (std::uint32_t top = first >> 16; top <= last >> 16; ++top) {
        index->v4_reached_[top / 64] |= std::uint64_t{1} << (top % 64);
      }
    }
  }
  index->v4_ = std::move(v4_);
  index->v6_ = std::move(v6_);
  index->count_ = count_;
  // The builder is left empty and can be filled again.
  v4_.clear();
  v6_.clear();
  count_ = 0;
  return index;
}

bool NetworkIndex::contains(std::uint32_t ipv4) const {
  const std::uint32_t top = ipv4 >> 16;
  // Most addresses fall in no marked /16 and are refused without a search.
  if (v4_reached_.empty() || !(v4_reached_[top / 64] >> (top % 64) & 1)) return false;
  return in_ranges(v4_, ipv4);
}

bool NetworkIndex::contains(const std::array<std::uint8_t, 16>& ipv6) const {
  return in_ranges(v6_, to_u128(ipv6));
}

// ---- NRD keys

std::uint64_t nrd_key(std::string_view domain) {
  // The direct digest calls: the EVP interface costs twice as much per short name, which shows
  // at a million and a half names per refresh.
  SHA256_CTX context;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Init(&context);
  SHA256_Update(&context, domain.data(), domain.size());
  SHA256_Final(digest, &context);
  std::uint64_t key = 0;
  // The first eight digest bytes, big-endian, as nrd_key promises.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return key;
}

std::shared_ptr<const NrdSet> NrdSet::Builder::build() {
  auto set = std::make_shared<NrdSet>();
  // Sorted where the keys are, so that the list never needs two copies of itself: keys are
  // digests, spread evenly, and the key order follows from their top 16 bits first. Each key is
  // moved to its bucket in place (cycles of swaps), then each small bucket is sorted.
  std::uint64_t* keys = keys_.data();
  const std::size_t n = keys_.size();
  // Up to 65536 keys are sorted directly.
  if (n > 65536) {
    std::vector<std::uint32_t> starts(65537, 0);
    // Keys are bucketed by their top 16 bits.
    for (std::size_t i = 0; i < n; ++i) ++starts[(keys[i] >> 48) + 1];
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    // next is each bucket's write cursor into its own region.
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t b = 0; b < 65536; ++b) {
      while (next[b] < starts[b + 1]) {
        // A key found away from home is swapped into its home bucket's next slot, and the key it
        // displaces continues the cycle. Each swap settles one key, so the pass is linear.
        std::uint64_t k = keys[next[b]];
        std::size_t home = k >> 48;
        while (home != b) {
          std::swap(k, keys[next[home]++]);
          home = k >> 48;
        }
        keys[next[b]++] = k;
      }
    }
    // Buckets follow the order of the top bits, so sorting each one sorts the whole array.
    for (std::size_t b = 0; b < 65536; ++b) std::sort(keys + starts[b], keys + starts[b + 1]);
  } else {
    std::sort(keys, keys + n);
  }
  // Once fully sorted, equal keys are adjacent and unique removes them.
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  set->keys_ = std::move(keys_);
  keys_ = {};
  return set;
}

bool NrdSet::contains(std::uint64_t key) const {
  // Keys are sorted and distinct, so a binary search answers membership.
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

}  // namespace agent::network
