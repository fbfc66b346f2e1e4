// The threat-intelligence feeds: the table of 21 public feeds and the newly-registered-domain
// (NRD) list, their downloads, and the four blocklists they fill (see blocklists.h).
//
// Feed URLs are deployment configuration: built-in defaults, each of which the file named by
// HALVEX_FEEDS_FILE may replace (KEY=VALUE lines in the settings-file format; the key is a feed
// key or "nrd"). Tests and air-gapped installations point the feeds at a local mirror this way.
// A user who names such a file wants no traffic to the public hosts: when it cannot be read,
// nothing is downloaded at all and the feed files already on disk are loaded instead.
//
// Lifetimes: the IP set and the domain set only grow; the network list and the NRD set are
// rebuilt by each refresh and replace the previous ones whole.
//
// Threads: `initial_load`, `update_feeds_if_needed` and the update operations run on one worker
// thread at a time (the runtime waits for each). Lookups (`is_blocklisted_ip`, `is_nrd`) and
// `counts` may run on any thread meanwhile: IP and domain inserts are locked against them, and
// the network list and NRD set are published by an atomic swap, so a reader sees the old or the
// new one whole.
//
// Failure: each feed stands alone; a download or file failure is logged for that feed and the
// refresh goes on. Neither refresh throws for a feed's sake. Every download is bounded by the
// connect and read time-outs and by a total time limit, and `stop` abandons one in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/network/blocklists.h"
#include "common/logging.h"

namespace agent::network {

enum class FeedKind { IP, CIDR, DOMAIN };

inline constexpr std::size_t FEED_SIZE_CAP = 52428800;
inline constexpr std::size_t NRD_SIZE_CAP = 104857600;
inline constexpr std::string_view NRD_KEY = "nrd";

struct Feed {
  std::string key;
  std::string url;
};

struct FeedSources {
  std::vector<Feed> feeds;  // in download order
  std::string nrd_url;
  // Set when the feeds file could not be read: the URLs are empty, nothing is downloaded, and a
  // refresh loads the feed files already on disk (the NRD list has none and stays empty).
  bool offline = false;
};

// The kind a feed key belongs to (every key outside the CIDR and domain sets is an IP feed).
FeedKind feed_kind(std::string_view key);

// The built-in table.
FeedSources default_feed_sources();

// `sources` with the URLs of a feeds file's text replaced; the first entry of a key wins.
// `on_unknown` sees each key that names no feed, once.
FeedSources apply_feed_overrides(FeedSources sources, std::string_view file_text,
                                 const std::function<void(const std::string&)>& on_unknown);

// The built-in table with the overrides of the file HALVEX_FEEDS_FILE names, if it is set.
// An unknown key gets a WARNING on `log`; a file that cannot be read gets one ERROR naming it
// and its error, and the sources are offline.
FeedSources feed_sources_from_environment(common::logging::Logger& log);

struct BlocklistCounts {
  std::size_t ip_count = 0;
  std::size_t cidr_count = 0;
  std::size_t domain_count = 0;
  std::size_t nrd_count = 0;
};

class ThreatFeeds {
 public:
  using Clock = std::function<double()>;  // Unix time in seconds

  // Creates `feed_dir` (with its parents) at once.
  ThreatFeeds(FeedSources sources, std::filesystem::path feed_dir, Clock now = {},
              common::logging::Logger* log = nullptr);
  ThreatFeeds(const ThreatFeeds&) = delete;
  ThreatFeeds& operator=(const ThreatFeeds&) = delete;

  // Downloads every feed, then the NRD list, and logs the totals.
  void initial_load();
  // Ends the refresh in progress and every later one, from any thread: a download in flight is
  // abandoned within about a second, nothing more is downloaded, loaded or logged.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // The hourly call: the feeds when the last refresh is more than an hour old, then the NRD
  // list when its last success is more than a day old (both against one reading of the clock).
  void update_feeds_if_needed();

  void update_feeds();
  void update_nrd();

  // Loads one downloaded feed body: decodes it, writes the retained lines to "<key>.txt" in the
  // feed directory, and adds what the feed's kind takes (networks into `networks`). Returns the
  // number that the feed's log line reports. Throws std::system_error when the feed file cannot
  // be written, before anything is loaded.
  std::size_t load_feed(const std::string& key, std::string_view body,
                        NetworkIndex::Builder& networks);
  // Replaces the network list.
  void publish_networks(NetworkIndex::Builder& networks);
  // Builds an NRD set from a list body and publishes it; returns its size.
  std::size_t load_nrd(std::string_view body);

  static std::uint64_t domain_hash(std::string_view domain) { return nrd_key(domain); }
  bool is_nrd(std::string_view domain) const;
  bool is_blocklisted_ip(std::string_view address) const;
  bool in_domain_blocklist(std::string_view entry) const {
    return domain_blocklist_.contains(entry);
  }

  BlocklistCounts counts() const;
  const FeedSources& sources() const { return sources_; }

  // The download time-outs for connecting and for each read: 30 s per feed and 60 s for the NRD
  // list unless a test shortens them. Call before the first refresh.
  void set_timeouts(std::chrono::milliseconds feed, std::chrono::milliseconds nrd) {
    feed_timeout_ = feed;
    nrd_timeout_ = nrd;
  }
  // The longest whole download, whatever the server trickles: 120 s unless a test shortens it.
  void set_download_limit(std::chrono::milliseconds limit) { download_limit_ = limit; }

 private:
  double now() const;
  const NetworkIndex* networks_for_lookup() const;
  // The refresh of offline sources: each feed from its file in the feed directory, if any.
  void load_feed_files();
  // Publishes a refresh's network list and logs the totals, unless stopped meanwhile.
  void end_refresh(NetworkIndex::Builder& networks);
  // Adds the feed's kept lines to the blocklists by the feed's kind; `lines` is their number.
  // `cached`: the text is a feed file, whose lines are kept as they stand.
  std::size_t add_lines(const std::string& key, std::string_view text, std::size_t lines,
                        bool cached, NetworkIndex::Builder& networks);

  FeedSources sources_;
  std::filesystem::path feed_dir_;
  Clock clock_;
  common::logging::Logger& log_;
  std::chrono::milliseconds feed_timeout_ = std::chrono::seconds(30);
  std::chrono::milliseconds nrd_timeout_ = std::chrono::seconds(60);
  std::chrono::milliseconds download_limit_ = std::chrono::seconds(120);
  std::atomic<bool> stopped_{false};

  IpBlocklist ip_blocklist_;
  DomainBlocklist domain_blocklist_;
  std::atomic<std::shared_ptr<const NetworkIndex>> cidr_blocklist_;
  // Changes with every publication of the network list (unique across instances), so that a
  // thread keeps its own reference to the list it last used and loads the shared one only after
  // a change: a lookup then costs one atomic read instead of a reference-count round trip.
  std::atomic<std::uint64_t> cidr_generation_;
  std::atomic<std::shared_ptr<const NrdSet>> nrd_hashes_;
  // Written and read only by the refreshing thread.
  double last_feed_update_ = 0;
  double last_nrd_update_ = 0;
};

}  // namespace agent::network
