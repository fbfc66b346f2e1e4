/*
 * Downloads the threat-intelligence feeds and the NRD list, keeps a copy of each feed's retained
 * lines on disk, and loads them into the IP, domain and network blocklists that lookups consult. A
 * refresh walks the configured feeds in order. Each body is decoded, written through
 * FeedFileWriter to "<key>.txt" in the feed directory, and parsed by kind in add_lines. IP and
 * domain entries go straight into their blocklists through batches, while networks are gathered in
 * a builder and published as one index only when the refresh ends. When the feeds file cannot be
 * read, the sources are marked offline and the same parsing runs over the files already on disk.
 * Lookup threads reach the network index through a per-thread cache keyed by a global generation
 * counter.
 */
#include "agent/network/feeds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "agent/version.h"
#include "common/environment.h"
#include "common/settings_file.h"
#include "platform/http_client.h"

namespace agent::network {
namespace {

namespace fs = std::filesystem;

// `key` names the feed in the overrides file and in its file on disk.
struct DefaultFeed {
  const char* key;
  const char* url;
};

// The public download address of each source, in download order.
constexpr DefaultFeed kDefaultFeeds[] = {
    {"feodo_ips", "https://feodotracker.abuse.ch/downloads/ipblocklist_recommended.txt"},
    {"sslbl_ips", "https://sslbl.abuse.ch/blacklist/sslipblacklist.txt"},
    {"spamhaus_drop", "https://www.spamhaus.org/drop/drop.txt"},
    {"et_compromised_ips", "https://rules.emergingthreats.net/blockrules/compromised-ips.txt"},
    {"feodo_aggressive", "https://feodotracker.abuse.ch/downloads/ipblocklist_aggressive.txt"},
    {"ipsum_level3", "https://raw.githubusercontent.com/stamparm/ipsum/master/levels/3.txt"},
    {"ipsum_level5", "https://raw.githubusercontent.com/stamparm/ipsum/master/levels/5.txt"},
    {"blocklist_de", "https://lists.blocklist.de/lists/all.txt"},
    {"cinsscore", "https://cinsscore.com/list/ci-badguys.txt"},
    {"greensnow", "https://blocklist.greensnow.co/greensnow.txt"},
    {"dshield_block", "https://feeds.dshield.org/block.txt"},
    {"et_block_ips", "https://rules.emergingthreats.net/fwrules/emerging-Block-IPs.txt"},
    {"tor_exits", "https://check.torproject.org/torbulkexitlist"},
    {"urlhaus_domains", "https://urlhaus.abuse.ch/downloads/text_online/"},
    {"threatfox_domains", "https://threatfox.abuse.ch/downloads/hostfile/"},
    {"phishing_db_domains",
     "https://raw.githubusercontent.com/mitchellkrogza/Phishing.Database/master/"
     "phishing-domains-ACTIVE.txt"},
    {"malwarebazaar_hashes", "https://bazaar.abuse.ch/export/txt/md5/recent/"},
    {"coinminer_domains",
     "https://raw.githubusercontent.com/anudeepND/blacklist/master/CoinMiner.txt"},
    {"nocoin_domains",
     "https://raw.githubusercontent.com/hoshsadiq/adblock-nocoin-list/master/hosts.txt"},
    {"hosts_union", "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts"},
    {"tif_threat", "https://raw.githubusercontent.com/hagezi/dns-blocklists/main/domains/tif.txt"},
};
constexpr const char* kDefaultNrdUrl =
    "https://raw.githubusercontent.com/xRuffKez/NRD/main/lists/10-day/domains-only/"
    "nrd-10day.txt";

// These feeds' lines are networks. Together with kDomainFeeds this list picks each key's parser in
// feed_kind, and a key in neither list is read as an IP feed.
constexpr std::string_view kCidrFeeds[] = {"spamhaus_drop", "dshield_block", "et_block_ips"};
constexpr std::string_view kDomainFeeds[] = {
    "urlhaus_domains",   "threatfox_domains", "phishing_db_domains", "malwarebazaar_hashes",
    "coinminer_domains", "nocoin_domains",    "hosts_union",         "tif_threat"};

// Sent as "name/version" with every download.
std::string user_agent() { return std::string(APP_NAME) + "/" + std::string(VERSION); }

// One download, bounded by the time-outs for connecting and for each read, by `limit` for the
// whole of it, and abandoned once `stopped` is set.
platform::HttpResponse download(const std::string& url, std::size_t cap,
                                std::chrono::milliseconds timeout, std::chrono::milliseconds limit,
                                const std::atomic<bool>& stopped) {
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}};
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.total_timeout = limit;
  request.max_body_bytes = cap;
  // The callback reads the flag by reference, so `stopped` must outlive the request; it lets a
  // long transfer end soon after a stop is requested.
  request.cancel = [&stopped] { return stopped.load(); };
  return platform::http_request(request);
}

// Replaces a file with lines joined by "\n": written beside it first, then renamed over it, so
// that a failed write leaves the previous file as it was. Lines go through a buffer of its own.
class FeedFileWriter {
 public:
  // The temporary file is "<path>.part", and opening it truncates any leftover from an interrupted
  // write. A failed open throws from the constructor, so no writer exists without a file.
  explicit FeedFileWriter(fs::path path) : path_(std::move(path)), temporary_(path_) {
    temporary_ += ".part";
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail(errno);
  }
  // A writer destroyed without a successful commit, for example when an exception leaves
  // load_feed, removes its partial file and leaves the previous feed file in place.
  ~FeedFileWriter() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temporary_.c_str());
    }
  }
  FeedFileWriter(const FeedFileWriter&) = delete;
  FeedFileWriter& operator=(const FeedFileWriter&) = delete;

  // Lines must be views into one text, in order. A line that follows the previous one in the
  // text after a single "\n" extends the current run, which is written as it stands: a feed
  // without comments or stray blanks goes to the file without being copied.
  void line(std::string_view text) {
    // In "a\nb\n#c\nd", the views "a" and "b" form one run "a\nb". "d" does not follow that run,
    // so "a\nb" and a "\n" are written and "d" starts a new run. With CR LF endings the byte after
    // each run is '\r', so every line is written on its own and the file gets LF endings.
    if (run_begin_ && text.data() == run_end_ + 1 && *run_end_ == '\n') {
      run_end_ = text.data() + text.size();
      return;
    }
    if (run_begin_) {
      put(std::string_view(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_)));
      put("\n");
    }
    // The run start is never reset to null, so from the second line on, every line that does not
    // extend the run writes the previous run first.
    run_begin_ = text.data();
    run_end_ = text.data() + text.size();
  }

  void commit() {
    // The last run is written without a trailing "\n", so lines are joined and not terminated.
    if (run_begin_)
      put(std::string_view(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_)));
    flush();
    // `fd_` is cleared before close, so the destructor never closes the descriptor again, even
    // when close or rename fails and an exception follows.
    int fd = fd_;
    fd_ = -1;
    // rename replaces the old feed file in a single step; on failure the temporary is removed and
    // the error is thrown.
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
      int error = errno;
      ::unlink(temporary_.c_str());
      fail(error);
    }
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;

  void put(std::string_view text) {
    // A piece larger than the whole buffer is written straight through, after flushing what is
    // already buffered so the output keeps its order.
    if (used_ + text.size() > kBuffer) {
      flush();
      if (text.size() > kBuffer) {
        write_all(text);
        return;
      }
    }
    std::memcpy(buffer_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void flush() {
    write_all(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }
  void write_all(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      // EINTR retries the write. A write that returns 0 made no progress and is reported as ENOSPC
      // instead of looping.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(n < 0 ? errno : ENOSPC);
      done += static_cast<std::size_t>(n);
    }
  }
  // Every write error surfaces as std::system_error naming the target path; update_feeds catches
  // it and logs it against the feed.
  [[noreturn]] void fail(int error) const {
    throw std::system_error(error, std::generic_category(), "cannot write " + path_.string());
  }

  fs::path path_, temporary_;
  int fd_ = -1;
  // Allocated without zeroing, because only the first `used_` bytes are ever read.
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::size_t used_ = 0;
  // The bounds of the lines not yet handed to put; both are null until the first line arrives.
  const char* run_begin_ = nullptr;
  const char* run_end_ = nullptr;
};

// The lines of a text, as `for_each_retained_line` keeps them from a downloaded body; a feed
// file holds the kept lines already, one per line, and each is taken as it stands.
template <typename F>
void for_each_kept_line(std::string_view text, bool cached, F&& fn) {
  // A downloaded body still holds comments and blank lines, so it goes through the retained-line
  // filter. A feed file already holds only kept, trimmed lines.
  if (!cached) {
    for_each_retained_line(text, fn);
    return;
  }
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty()) fn(line);
  });
}

// Reads a whole file into `text`; 0, or the errno of the call that failed.
int read_whole_file(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[64 * 1024];
  int error = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // EINTR restarts the read. Any other error ends the loop and is returned, and bytes read
    // before it stay appended to `text`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

// Shared by every ThreatFeeds object and starting at 1. No generation handed out is ever 0, the
// value an empty thread cache starts with, and no two objects receive the same value.
std::atomic<std::uint64_t> g_generation{1};

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

FeedKind feed_kind(std::string_view key) {
  if (std::find(std::begin(kCidrFeeds), std::end(kCidrFeeds), key) != std::end(kCidrFeeds)) {
    return FeedKind::CIDR;
  }
  if (std::find(std::begin(kDomainFeeds), std::end(kDomainFeeds), key) != std::end(kDomainFeeds)) {
    return FeedKind::DOMAIN;
  }
  return FeedKind::IP;
}

FeedSources default_feed_sources() {
  FeedSources sources;
  // The feeds keep the order of kDefaultFeeds, which is the order update_feeds downloads them in.
  for (const auto& feed : kDefaultFeeds) sources.feeds.push_back({feed.key, feed.url});
  sources.nrd_url = kDefaultNrdUrl;
  return sources;
}

FeedSources apply_feed_overrides(FeedSources sources, std::string_view file_text,
                                 const std::function<void(const std::string&)>& on_unknown) {
  std::set<std::string, std::less<>> seen, unknown;
  for (const auto& entry : common::parse_settings(file_text)) {
    // Only the first entry for a key is applied, and later duplicates are skipped silently. Other
    // keys replace the URL of the feed with the same key, so overrides never add feeds. An unknown
    // key is reported through `on_unknown`, when one is given.
    if (!seen.insert(entry.key).second) continue;
    if (entry.key == NRD_KEY) {
      sources.nrd_url = entry.value;
      continue;
    }
    auto it = std::find_if(sources.feeds.begin(), sources.feeds.end(),
                           [&](const Feed& f) { return f.key == entry.key; });
    if (it != sources.feeds.end()) {
      it->url = entry.value;
    } else if (unknown.insert(entry.key).second && on_unknown) {
      on_unknown(entry.key);
    }
  }
  return sources;
}

FeedSources feed_sources_from_environment(common::logging::Logger& log) {
  FeedSources sources = default_feed_sources();
  // An unset or empty variable means the built-in sources are used.
  auto path = common::env::get("HALVEX_FEEDS_FILE");
  if (!path || path->empty()) return sources;
  std::string text;
  if (int error = read_whole_file(*path, text)) {
    // The file names a mirror: falling back to the public hosts would send the traffic its user
    // meant to keep off them.
    log.error(
        "Feeds file %s cannot be read (%s); no feeds are downloaded, using the feed files "
        "on disk",
        path->c_str(), std::strerror(error));
    // Empty URLs and the offline flag make update_feeds read the files on disk and update_nrd do
    // nothing.
    for (auto& feed : sources.feeds) feed.url.clear();
    sources.nrd_url.clear();
    sources.offline = true;
    return sources;
  }
  sources = apply_feed_overrides(std::move(sources), text, [&](const std::string& key) {
    log.warning("Feeds file %s: unknown key %s ignored", path->c_str(), key.c_str());
  });
  log.info("Using feed URLs from %s", path->c_str());
  return sources;
}

ThreatFeeds::ThreatFeeds(FeedSources sources, fs::path feed_dir, Clock now,
                         common::logging::Logger* log)
    : sources_(std::move(sources)),
      feed_dir_(std::move(feed_dir)),
      clock_(now ? std::move(now) : Clock(system_now)),
      log_(log ? *log : common::logging::get_logger("halvex.network")),
      cidr_generation_(g_generation.fetch_add(1)) {
  // Throws std::filesystem::filesystem_error when the directory cannot be created.
  fs::create_directories(feed_dir_);
}

double ThreatFeeds::now() const { return clock_(); }

void ThreatFeeds::initial_load() {
  // Feeds first, then the NRD list; the summary is skipped when a stop arrives during either.
  update_feeds();
  update_nrd();
  if (stopped()) return;
  auto c = counts();
  log_.info("Blocklists loaded: %zu IPs, %zu CIDRs, %zu domains, %zu NRDs", c.ip_count,
            c.cidr_count, c.domain_count, c.nrd_count);
}

void ThreatFeeds::update_feeds_if_needed() {
  const double t = now();
  // Feeds are refreshed after an hour and the NRD list after a day, both measured with the clock
  // given to the constructor.
  if (t - last_feed_update_ > 3600) update_feeds();
  if (t - last_nrd_update_ > 86400) update_nrd();
}

void ThreatFeeds::update_feeds() {
  if (stopped()) return;
  if (sources_.offline) {
    load_feed_files();
    return;
  }
  log_.info("Updating threat intel feeds...");
  NetworkIndex::Builder networks;
  for (const Feed& feed : sources_.feeds) {
    const char* key = feed.key.c_str();
    try {
      auto response = download(feed.url, FEED_SIZE_CAP, feed_timeout_, download_limit_, stopped_);
      // Stopped meanwhile: the download was abandoned and what it brought is not wanted.
      if (stopped()) return;
      // An HTTP error status is checked before the outcome and is reported with the response's own
      // description.
      if (response.status >= 400) throw std::runtime_error(response.describe());
      if (response.outcome == platform::HttpOutcome::TooLarge) {
        log_.warning("Feed %s exceeds %dMB limit \xe2\x80\x94 skipping", key,
                     static_cast<int>(FEED_SIZE_CAP / 1048576));
        // A feed over the size cap is skipped without touching its file or adding entries.
        continue;
      }
      if (response.outcome != platform::HttpOutcome::Response) {
        throw std::runtime_error(response.error);
      }
      std::size_t count = load_feed(feed.key, response.body, networks);
      if (feed_kind(feed.key) == FeedKind::CIDR) {
        log_.info("  %s: %zu CIDR blocks", key, count);
      } else {
        log_.info("  %s: %zu entries", key, count);
      }
    } catch (const std::exception& e) {
      // Any failure, including a feed file that cannot be written, affects only this feed, and the
      // loop goes on with the next one.
      log_.info("  %s: failed (%s)", key, e.what());
    }
  }
  // A stop during the loop returns before this point. The networks gathered so far are then never
  // published, and the update time stays as it was.
  end_refresh(networks);
}

void ThreatFeeds::end_refresh(NetworkIndex::Builder& networks) {
  if (stopped()) return;
  // Networks are swapped in as a whole here; IP and domain entries were already added feed by feed
  // during the loop.
  publish_networks(networks);
  last_feed_update_ = now();
  auto c = counts();
  log_.info("Blocklists total: %zu IPs, %zu CIDRs, %zu domains", c.ip_count, c.cidr_count,
            c.domain_count);
}

void ThreatFeeds::load_feed_files() {
  log_.info("Loading threat intel feeds from the files in %s...", feed_dir_.c_str());
  NetworkIndex::Builder networks;
  for (const Feed& feed : sources_.feeds) {
    // As in update_feeds, a stop returns before end_refresh, so networks read from files so far
    // are not published.
    if (stopped()) return;
    // This is the file name load_feed writes, so offline runs read what the last successful
    // download kept.
    const std::string path = (feed_dir_ / (feed.key + ".txt")).string();
    std::string text;
    if (int error = read_whole_file(path, text)) {
      // A feed that was never written has no file, and that case is not logged.
      if (error != ENOENT) {
        log_.info("  %s: failed (%s: %s)", feed.key.c_str(), path.c_str(), std::strerror(error));
      }
      continue;
    }
    std::string decoded;
    std::string_view kept = decode_utf8(text, decoded);
    std::size_t lines = 0;
    // The kept lines are counted first so add_lines can reserve room before adding.
    for_each_kept_line(kept, true, [&](std::string_view) { ++lines; });
    std::size_t count = add_lines(feed.key, kept, lines, true, networks);
    log_.info(feed_kind(feed.key) == FeedKind::CIDR ? "  %s: %zu CIDR blocks (from its file)"
                                                    : "  %s: %zu entries (from its file)",
              feed.key.c_str(), count);
  }
  end_refresh(networks);
}

std::size_t ThreatFeeds::load_feed(const std::string& key, std::string_view body,
                                   NetworkIndex::Builder& networks) {
  std::string decoded;
  std::string_view text = decode_utf8(body, decoded);

  // The feed file first: a feed whose file cannot be written loads nothing.
  std::size_t lines = 0;
  {
    // The block closes the writer before parsing. A throw from its constructor or commit leaves
    // the scope and skips add_lines.
    FeedFileWriter file(feed_dir_ / (key + ".txt"));
    for_each_retained_line(text, [&](std::string_view line) {
      file.line(line);
      ++lines;
    });
    file.commit();
  }
  // The body is parsed again under the retained-line rules rather than read back from the file.
  return add_lines(key, text, lines, false, networks);
}

std::size_t ThreatFeeds::add_lines(const std::string& key, std::string_view text, std::size_t lines,
                                   bool cached, NetworkIndex::Builder& networks) {
  std::size_t count = 0;
  switch (feed_kind(key)) {
    case FeedKind::CIDR: {
      // Gathered apart first, so that a feed that fails halfway contributes nothing.
      std::vector<IpNetwork> found;
      for_each_kept_line(text, cached, [&](std::string_view line) {
        if (auto network = cidr_feed_network(line)) found.push_back(*network);
        // Only lines with a '/' before any ';' are counted, so the count can differ from the
        // networks found: a bare address adds a network without being counted.
        if (cidr_feed_counts(line)) ++count;
      });
      for (const auto& network : found) networks.add(network);
      break;
    }
    case FeedKind::DOMAIN: {
      DomainBlocklist::Batch batch(domain_blocklist_);
      batch.reserve(lines);
      for_each_kept_line(text, cached, [&](std::string_view line) {
        if (auto entry = domain_feed_entry(line)) batch.add(*entry);
      });
      batch.flush();
      // Every kept line is counted, including hosts lines that add nothing, such as localhost
      // ones.
      count = lines;
      break;
    }
    case FeedKind::IP: {
      // `lines` bounds the entries this feed can add, and the max keeps the request from falling
      // below the current size.
      ip_blocklist_.reserve(std::max(ip_blocklist_.size(), lines));
      IpBlocklist::Batch batch(ip_blocklist_);
      for_each_kept_line(text, cached, [&](std::string_view line) {
        if (auto entry = parse_ip_feed_line(line)) batch.add(*entry);
      });
      batch.flush();
      count = lines;
      break;
    }
  }
  return count;
}

void ThreatFeeds::publish_networks(NetworkIndex::Builder& networks) {
  cidr_blocklist_.store(networks.build());
  // The generation comes from the global counter, so it is larger than any generation handed out
  // before.
  cidr_generation_.store(g_generation.fetch_add(1), std::memory_order_release);
}

const NetworkIndex* ThreatFeeds::networks_for_lookup() const {
  struct Cache {
    std::uint64_t generation = 0;
    std::shared_ptr<const NetworkIndex> index;
  };
  // A thread_local in a member function is one cache per thread, shared by all objects; the
  // globally unique generation keeps it from serving another object's index.
  thread_local Cache cache;
  // The generation is read before the list: a thread that sees a new generation sees its list.
  const std::uint64_t generation = cidr_generation_.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    cache.index = cidr_blocklist_.load();
    cache.generation = generation;
  }
  // The pointer stays valid while this thread's cache holds the index, that is, until this
  // thread's next call sees a newer generation.
  return cache.index.get();
}

void ThreatFeeds::update_nrd() {
  // Offline sources have no NRD list to load: the list is not kept on disk.
  if (stopped() || sources_.offline) return;
  try {
    auto response =
        download(sources_.nrd_url, NRD_SIZE_CAP, nrd_timeout_, download_limit_, stopped_);
    // As with feeds, a stop during the download discards the body.
    if (stopped()) return;
    if (response.status >= 400) throw std::runtime_error(response.describe());
    if (response.outcome == platform::HttpOutcome::TooLarge) {
      log_.warning("NRD feed exceeds size limit \xe2\x80\x94 skipping");
      return;
    }
    if (response.outcome != platform::HttpOutcome::Response) {
      throw std::runtime_error(response.error);
    }
    std::size_t size = load_nrd(response.body);
    // Only a loaded list advances the update time. After a failure, the next call to
    // update_feeds_if_needed tries again.
    last_nrd_update_ = now();
    log_.info("NRD feed: %zu domains (hash-set)", size);
  } catch (const std::exception& e) {
    log_.warning("NRD feed update failed: %s", e.what());
  }
}

std::size_t ThreatFeeds::load_nrd(std::string_view body) {
  std::string decoded;
  std::string_view text = decode_utf8(body, decoded);
  NrdSet::Builder builder;
  // One more than the number of newlines bounds the line count, including a last line without a
  // line end.
  builder.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::string lowered;
  for_each_line(text, [&](std::string_view line) {
    // `lowered` is reused for every line; a name held in it is passed to nrd_key before the next
    // line overwrites it.
    if (auto name = nrd_feed_name(line, lowered)) builder.add(nrd_key(*name));
  });
  auto set = builder.build();
  std::size_t size = set->size();
  // The new set replaces the previous one whole; a reader that loaded the old set keeps it alive
  // until it lets go.
  nrd_hashes_.store(std::move(set));
  return size;
}

bool ThreatFeeds::is_nrd(std::string_view domain) const {
  auto set = nrd_hashes_.load();
  // A list that is not loaded yet, or empty, answers false without hashing. A name without a dot
  // is never looked up at all.
  if (!set || set->size() == 0) return false;
  // Every suffix of at least two labels, from the whole name down: a.b.c.d, b.c.d, c.d.
  std::string_view candidate = domain;
  while (candidate.find('.') != std::string_view::npos) {
    if (set->contains(nrd_key(candidate))) return true;
    candidate.remove_prefix(candidate.find('.') + 1);
  }
  return false;
}

bool ThreatFeeds::is_blocklisted_ip(std::string_view address) const {
  auto v4 = parse_ipv4(address);
  if (v4 ? ip_blocklist_.contains(*v4) : ip_blocklist_.contains(address)) return true;
  const NetworkIndex* index = networks_for_lookup();
  if (!index) return false;
  if (v4) return index->contains(*v4);
  // Text that is neither IPv4 nor IPv6 is never matched against networks.
  if (auto v6 = parse_ipv6(address)) return index->contains(*v6);
  return false;
}

BlocklistCounts ThreatFeeds::counts() const {
  BlocklistCounts c;
  c.ip_count = ip_blocklist_.size();
  // The counts for an index or NRD set not built yet stay at their defaults.
  if (auto index = cidr_blocklist_.load()) c.cidr_count = index->size();
  c.domain_count = domain_blocklist_.size();
  if (auto set = nrd_hashes_.load()) c.nrd_count = set->size();
  return c;
}

}  // namespace agent::network
