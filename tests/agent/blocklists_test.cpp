// The compact blocklist containers against the plain containers and the plain walk they stand in
// for, on random data large enough to make every table grow many times.
#include "agent/network/blocklists.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "agent/network/feed_text.h"

namespace {

using namespace agent::network;

// The reference holds raw strings, so the address set must treat every distinct text as its own
// member, canonical quad or not, and count it once however often it is added.
TEST(Blocklists, AddressSetAnswersLikeAStringSet) {
  std::mt19937 rng(7);
  IpBlocklist list;
  std::unordered_set<std::string> reference;
  auto random_text = [&] {
    // Mostly canonical quads, some non-canonical ones, zero now and then.
    unsigned a = rng() % 4 == 0 ? 0 : rng() % 1000, b = rng() % 300, c = rng() % 256,
             d = rng() % 256;
    std::string text = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                       std::to_string(d);
    if (rng() % 50 == 0) text = "0" + text;
    if (rng() % 500 == 0) text = "0.0.0.0";
    return text;
  };
  {
    // Every add goes through the batch, which is flushed and ends before the first query, so size
    // and contains see all 200000 texts.
    IpBlocklist::Batch batch(list);
    for (int i = 0; i < 200000; ++i) {
      std::string text = random_text();
      reference.insert(text);
      batch.add(text);
    }
    batch.flush();
  }
  EXPECT_EQ(list.size(), reference.size());
  // Probes come from the same generator as the adds, so a probe may repeat an added text; each
  // answer must equal the reference's.
  for (int i = 0; i < 300000; ++i) {
    std::string probe = random_text();
    ASSERT_EQ(list.contains(probe), reference.count(probe) > 0) << probe;
  }
  // Malformed texts the generator never makes must all miss: too few or too many parts, letters,
  // and a leading space.
  for (const char* never : {"", "1.2.3", "1.2.3.4.5", "a.b.c.d", " 1.2.3.4"}) {
    EXPECT_FALSE(list.contains(never)) << never;
  }
}

TEST(Blocklists, DomainSetAnswersLikeAStringSet) {
  std::mt19937 rng(11);
  DomainBlocklist list;
  std::unordered_set<std::string> reference;
  auto random_name = [&] {
    std::string name;
    // One name in 256 is 200 to 100199 letters long; the rest are 1 to 24 letters over "a", "b"
    // and "c", so short names repeat often and exercise duplicate adds.
    std::size_t length = rng() % 256 == 0 ? 200 + rng() % 100000 : 1 + rng() % 24;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('a' + rng() % 3);
    return name;
  };
  std::vector<std::string> added;
  for (int i = 0; i < 60000; ++i) added.push_back(random_name());
  {
    DomainBlocklist::Batch batch(list);
    for (const auto& name : added) {
      reference.insert(name);
      batch.add(name);
    }
    batch.flush();
  }
  EXPECT_EQ(list.size(), reference.size());
  for (int i = 0; i < 60000; ++i) {
    // Odd rounds probe an added name and must hit; even rounds probe a fresh name. The message
    // keeps 40 characters because a name can be about 100000 long.
    std::string probe = i % 2 ? added[rng() % added.size()] : random_name();
    ASSERT_EQ(list.contains(probe), reference.count(probe) > 0) << probe.substr(0, 40);
  }
  // A lone NUL byte is never among names built from "a" to "c".
  EXPECT_FALSE(list.contains(std::string(1, '\0')));
}

// The hash only finds candidates: with hashes that collide (all names alike, or names of one
// length alike) a name is in the set only when one of its candidates has its very text.
TEST(Blocklists, DomainHashCollisionsNeverTurnAMissIntoAHit) {
  using Hash = DomainBlocklist::Hash;
  // With one_value every name lands on hash 7, and with by_length all seven-letter names share
  // hash 7, so each lookup must compare full text among the candidates.
  const Hash one_value = [](std::string_view) -> std::uint32_t { return 7; };
  const Hash by_length = [](std::string_view text) {
    return static_cast<std::uint32_t>(text.size());
  };
  struct Case {
    const char* what;
    Hash hash;
    std::vector<std::string> added;  // in two groups, split at "|"
    std::vector<std::string> present, absent;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"one name, a probe of the same hash", one_value, {"evil.com"}, {"evil.com"},
       {"good.com", "", "evil.co", "evil.comm", "EVIL.COM"}, 1},
      {"names of one length", by_length, {"aaa.com", "bbb.com", "|", "ccc.com"},
       {"aaa.com", "bbb.com", "ccc.com"}, {"ddd.com", "aaa.co", "abc.com"}, 3},
      {"every name colliding, across groups and repeated", one_value,
       {"x.org", "y.org", "x.org", "|", "y.org", "z.org", "z.org"},
       {"x.org", "y.org", "z.org"}, {"w.org", "x.or", "x.org ", "xorg"}, 3},
      {"the real hash on near names", DomainBlocklist::default_hash,
       {"a.example", "b.example", "|", "ab.example"}, {"a.example", "ab.example"},
       {"c.example", "ba.example", "a.exampl"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DomainBlocklist list(c.hash);
    {
      DomainBlocklist::Batch batch(list);
      for (const auto& name : c.added) {
        // "|" flushes the batch mid-way, so the names after it form a second group; in the third
        // case "y.org" recurs across groups and the size must still be 3.
        if (name == "|") {
          batch.flush();
        } else {
          batch.add(name);
        }
      }
    }
    EXPECT_EQ(list.size(), c.size);
    for (const auto& name : c.present) EXPECT_TRUE(list.contains(name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(list.contains(name)) << name;
  }
}

TEST(Blocklists, NetworkIndexAnswersLikeTheWalkOverEveryNetwork) {
  std::mt19937 rng(3);
  std::vector<IpNetwork> networks;
  NetworkIndex::Builder builder;
  // Every third network is IPv6, giving 1000 IPv6 and 2000 IPv4 networks.
  for (int i = 0; i < 3000; ++i) {
    IpNetwork net;
    net.v6 = i % 3 == 0;
    // Long prefixes over a small address space, so that the networks overlap, nest and touch;
    // now and then a short one elsewhere.
    const bool elsewhere = rng() % 50 == 0;
    if (net.v6) {
      net.address = {0x20, 0x01, 0x0d, 0xb8};
      net.address[14] = static_cast<std::uint8_t>(rng() % 4);
      net.address[13] = static_cast<std::uint8_t>(rng() % 16);
      net.address[15] = static_cast<std::uint8_t>(rng() % 256);
      net.prefix = 128 - static_cast<int>(rng() % 5);
      if (elsewhere) net.address = {0x30, static_cast<std::uint8_t>(rng())}, net.prefix = 16;
    } else {
      net.address = {10, static_cast<std::uint8_t>(rng() % 4),
                     static_cast<std::uint8_t>(rng() % 16), static_cast<std::uint8_t>(rng())};
      net.prefix = 32 - static_cast<int>(rng() % 5);
      if (elsewhere) net.address = {11, static_cast<std::uint8_t>(rng())}, net.prefix = 16;
    }
    const int bits = net.v6 ? 128 : 32;
    for (int bit = net.prefix; bit < bits; ++bit) {
      net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    networks.push_back(net);
    builder.add(net);
    if (i % 7 == 0) builder.add(net);  // duplicates count
  }
  auto index = builder.build();
  // The adds at i = 0, 7, ..., 2996 are repeated, 429 of them, and the index counts each add, so
  // 3000 networks give 3429.
  EXPECT_EQ(index->size(), 3000u + 429u);

  // Linear reference: a network matches when its first prefix bits, taken from the high bit of
  // each byte down, equal the address's.
  auto walk = [&](bool v6, const std::array<std::uint8_t, 16>& address) {
    for (const auto& net : networks) {
      if (net.v6 != v6) continue;
      int bit = 0;
      for (; bit < net.prefix; ++bit) {
        int mask = 0x80 >> (bit % 8);
        if ((address[bit / 8] & mask) != (net.address[bit / 8] & mask)) break;
      }
      if (bit == net.prefix) return true;
    }
    return false;
  };
  int hits[2] = {0, 0};
  for (int i = 0; i < 12000; ++i) {
    bool v6 = i % 2 == 0;
    std::array<std::uint8_t, 16> address{};
    if (v6) {
      address = {0x20, 0x01, 0x0d, 0xb8};
      address[14] = static_cast<std::uint8_t>(rng() % 4);
      address[13] = static_cast<std::uint8_t>(rng() % 16);
      address[15] = static_cast<std::uint8_t>(rng() % 256);
    } else {
      address = {10, static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng() % 16),
                 static_cast<std::uint8_t>(rng())};
    }
    // Every tenth probe takes the first two bytes of the short networks' range, where only a
    // prefix-16 network can hold it.
    if (i % 10 == 0) address[0] = v6 ? 0x30 : 11, address[1] = static_cast<std::uint8_t>(rng());
    bool expected = walk(v6, address);
    hits[v6] += expected;
    bool found =
        v6 ? index->contains(address)
           : index->contains((std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                             (std::uint32_t{address[2]} << 8) | address[3]);
    ASSERT_EQ(found, expected) << i;
  }
  for (int family : {0, 1}) {  // the data exercises both answers in both families
    EXPECT_GT(hits[family], 600);
    EXPECT_LT(hits[family], 5400);
  }
}

TEST(Blocklists, NrdSetHoldsDistinctKeys) {
  NrdSet::Builder builder;
  // The repeated 5 counts once, so five adds make four keys.
  for (std::uint64_t k : {5ull, 1ull, 5ull, ~0ull, 0ull}) builder.add(k);
  auto set = builder.build();
  EXPECT_EQ(set->size(), 4u);
  for (std::uint64_t k : {0ull, 1ull, 5ull, ~0ull}) EXPECT_TRUE(set->contains(k));
  EXPECT_FALSE(set->contains(2));
}

// A lead byte followed by the start of a valid sequence that breaks off is one part and one
// replacement; a byte that cannot begin or continue a sequence is replaced alone, which is why the
// surrogate and the overlong give one replacement per byte.
TEST(FeedText, InvalidUtf8BecomesOneReplacementPerMaximalInvalidPart) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xe2\x82\xac ok", "\xe2\x82\xac ok"},
           {"\xe2\x82", R},  // truncated sequence
           {"\xe2\x82"
            "A",
            R + "A"},
           {"\xed\xa0\x80", R + R + R},  // a surrogate
           {"\xc0\xaf", R + R},          // overlong
           {"\xf0\x9f\x98"
            "A",
            R + "A"},
           {"\xf4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
           {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // a valid four-byte sequence
           {"a\xff"
            "b\x80",
            "a" + R + "b" + R},
       }) {
    std::string storage;
    EXPECT_EQ(std::string(decode_utf8(c.in, storage)), c.out) << c.in;
  }
}

}  // namespace
