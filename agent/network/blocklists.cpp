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

constexpr std::size_t kBatch = 4096;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

inline std::uint64_t fmix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

inline std::size_t varint_size(std::size_t n) {
  std::size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

U128 to_u128(const std::array<std::uint8_t, 16>& bytes) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | bytes[i];
  return v;
}

template <typename T>
void merge_ranges(std::vector<std::pair<T, T>>& ranges) {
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
  if (size == 0) return;
  const std::size_t bytes = size * sizeof(T);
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

template class ZeroedArray<char>;
template class ZeroedArray<std::uint32_t>;
template class ZeroedArray<std::uint64_t>;

std::uint64_t hash_bytes(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = kGolden ^ (n * 0xc2b2ae3d27d4eb4full);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ (w * 0x87c37b91114253d5ull)) * kGolden;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ (w * 0x87c37b91114253d5ull)) * kGolden;
  }
  return fmix64(h);
}

std::size_t U32Set::slot_of(std::uint32_t value) const {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(value) * kGolden) >> (64 - bits_));
}

void U32Set::reserve(std::size_t count) {
  unsigned bits = bits_ == 0 ? 10 : bits_;
  while (count * 4 > (std::size_t{1} << bits) * 3) ++bits;
  if (bits == bits_) return;
  bits_ = bits - 1;
  grow();
}

void U32Set::grow() {
  ZeroedArray<std::uint32_t> old = std::move(slots_);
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
  if (value == 0) {
    bool added = !has_zero_;
    has_zero_ = true;
    return added;
  }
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
  canonical_.reserve(count);
}

void IpBlocklist::Batch::flush() {
  if (canonical_.empty() && others_.empty()) return;
  {
    std::unique_lock lock(list_.mutex_);
    list_.canonical_.insert_many(canonical_.data(), canonical_.size());
    for (auto& other : others_) list_.others_.insert(std::move(other));
    list_.size_.store(list_.canonical_.size() + list_.others_.size(), std::memory_order_relaxed);
  }
  canonical_.clear();
  others_.clear();
}

bool IpBlocklist::contains(std::string_view address) const {
  if (auto canonical = parse_ipv4(address)) return contains(*canonical);
  if (!ip_feed_entry(address)) return false;  // only dotted shapes are ever stored
  std::shared_lock lock(mutex_);
  return others_.count(std::string(address)) > 0;
}

bool IpBlocklist::contains(std::uint32_t canonical) const {
  std::shared_lock lock(mutex_);
  return canonical_.contains(canonical);
}

// ---- DomainBlocklist

void DomainBlocklist::Batch::add(std::string_view entry) {
  pending_.emplace_back(entry, detail::hash_bytes(entry));
  if (pending_.size() >= kBatch) flush();
}

void DomainBlocklist::Batch::flush() {
  if (pending_.empty()) return;
  {
    std::unique_lock lock(list_.mutex_);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (i + kAhead < pending_.size() && !list_.slots_.empty()) {
        __builtin_prefetch(&list_.slots_[pending_[i + kAhead].second & (list_.slots_.size() - 1)]);
      }
      list_.insert_locked(pending_[i].first, pending_[i].second);
    }
    list_.size_.store(list_.count_, std::memory_order_relaxed);
  }
  pending_.clear();
}

std::string_view DomainBlocklist::entry_at(std::uint64_t slot) const {
  const std::size_t chunk = (slot >> kChunkBits) & ((std::size_t{1} << (40 - kChunkBits)) - 1);
  const std::size_t offset = slot & ((1u << kChunkBits) - 1);
  const auto* p = reinterpret_cast<const unsigned char*>(chunks_[chunk].data()) + offset;
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    unsigned char b = *p++;
    length |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(p), length};
}

std::uint64_t DomainBlocklist::store_locked(std::string_view entry) {
  const std::size_t need = varint_size(entry.size()) + entry.size();
  constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  std::size_t chunk, offset;
  if (need > kChunk / 4) {
    // A long entry gets a chunk of its own, so that it wastes no room in the shared ones.
    chunks_.emplace_back(need);
    chunk = chunks_.size() - 1;
    offset = 0;
  } else {
    if (!have_chunk_ || chunk_used_ + need > chunk_size_) {
      // Chunks grow from 4 KiB to 2 MiB, so that a small set stays small.
      chunk_size_ = have_chunk_ ? std::min(kChunk, chunk_size_ * 2) : 4096;
      while (chunk_size_ < need) chunk_size_ *= 2;
      chunks_.emplace_back(chunk_size_);
      current_chunk_ = chunks_.size() - 1;
      chunk_used_ = 0;
      have_chunk_ = true;
    }
    chunk = current_chunk_;
    offset = chunk_used_;
    chunk_used_ += need;
  }
  if (chunk >= (std::size_t{1} << (40 - kChunkBits))) throw std::bad_alloc();
  auto* p = reinterpret_cast<unsigned char*>(chunks_[chunk].data()) + offset;
  std::size_t n = entry.size();
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  std::memcpy(p, entry.data(), entry.size());
  return (static_cast<std::uint64_t>(chunk) << kChunkBits) | offset;
}

namespace {
inline std::uint64_t tag_of(std::uint64_t hash) { return ((hash >> 40) | 1) << 40; }
}  // namespace

bool DomainBlocklist::find_locked(std::string_view entry, std::uint64_t hash) const {
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t s = slots_[i];
    if (s == 0) return false;
    if ((s & ~((std::uint64_t{1} << 40) - 1)) == tag && entry_at(s) == entry) return true;
  }
}

void DomainBlocklist::reserve(std::size_t count) {
  std::unique_lock lock(mutex_);
  unsigned bits = bits_ == 0 ? 10 : bits_;
  while (count * 4 > (std::size_t{1} << bits) * 3) ++bits;
  if (bits != bits_) grow_locked(bits);
}

void DomainBlocklist::grow_locked(unsigned bits) {
  detail::ZeroedArray<std::uint64_t> old = std::move(slots_);
  bits_ = bits;
  slots_ = detail::ZeroedArray<std::uint64_t>(std::size_t{1} << bits_);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = 0; j < old.size(); ++j) {
    const std::uint64_t s = old[j];
    if (s == 0) continue;
    std::size_t i = detail::hash_bytes(entry_at(s)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

bool DomainBlocklist::insert_locked(std::string_view entry, std::uint64_t hash) {
  if ((count_ + 1) * 4 > slots_.size() * 3) grow_locked(bits_ == 0 ? 10 : bits_ + 1);
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t s = slots_[i];
    if (s == 0) {
      slots_[i] = tag | store_locked(entry);
      ++count_;
      return true;
    }
    if ((s & ~((std::uint64_t{1} << 40) - 1)) == tag && entry_at(s) == entry) return false;
  }
}

bool DomainBlocklist::contains(std::string_view entry) const {
  const std::uint64_t hash = detail::hash_bytes(entry);
  std::shared_lock lock(mutex_);
  return find_locked(entry, hash);
}

// ---- NetworkIndex

void NetworkIndex::Builder::add(const IpNetwork& network) {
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
  if (host_bits >= 64) {
    last.lo = ~0ull;
    last.hi |= host_bits >= 128 ? ~0ull : (host_bits == 64 ? 0 : (~0ull >> (128 - host_bits)));
  } else if (host_bits > 0) {
    last.lo |= ~0ull >> (64 - host_bits);
  }
  v6_.emplace_back(first, last);
}

std::shared_ptr<const NetworkIndex> NetworkIndex::Builder::build() {
  auto index = std::make_shared<NetworkIndex>();
  merge_ranges(v4_);
  merge_ranges(v6_);
  index->v4_ = std::move(v4_);
  index->v6_ = std::move(v6_);
  index->count_ = count_;
  v4_.clear();
  v6_.clear();
  count_ = 0;
  return index;
}

bool NetworkIndex::contains(std::uint32_t ipv4) const { return in_ranges(v4_, ipv4); }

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
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return key;
}

std::shared_ptr<const NrdSet> NrdSet::Builder::build() {
  auto set = std::make_shared<NrdSet>();
  const std::size_t n = keys_.size();
  // Exactly the room the keys take, not initialised: no page is touched twice.
  auto sorted = std::make_unique_for_overwrite<std::uint64_t[]>(std::max<std::size_t>(n, 1));
  if (n > 65536) {
    // Keys are digests, spread evenly: distributed by their top 16 bits, each small bucket
    // sorted on its own.
    std::vector<std::uint32_t> starts(65537, 0);
    for (std::uint64_t k : keys_) ++starts[(k >> 48) + 1];
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::uint64_t k : keys_) sorted[next[k >> 48]++] = k;
    for (std::size_t b = 0; b < 65536; ++b) std::sort(&sorted[starts[b]], &sorted[starts[b + 1]]);
  } else {
    std::copy(keys_.begin(), keys_.end(), sorted.get());
    std::sort(sorted.get(), sorted.get() + n);
  }
  keys_ = {};
  set->size_ = static_cast<std::size_t>(std::unique(sorted.get(), sorted.get() + n) - sorted.get());
  set->keys_ = std::move(sorted);
  return set;
}

bool NrdSet::contains(std::uint64_t key) const {
  return std::binary_search(keys_.get(), keys_.get() + size_, key);
}

}  // namespace agent::network
