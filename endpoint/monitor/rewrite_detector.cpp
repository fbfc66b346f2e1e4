#include "endpoint/monitor/rewrite_detector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>

#include "endpoint/monitor/file_integrity.h"

namespace endpoint::monitor {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};

struct Format {
  std::array<std::string_view, 8> extensions;  // lower case, empty entries unused
  std::array<Signature, 3> signatures;         // any one of them; empty entries unused
};

using namespace std::string_view_literals;

// Formats whose content is compressed (high entropy) and whose files begin with a fixed mark.
const std::array<Format, 16> FORMATS = {{
    {{".jpg", ".jpeg", ".jpe", ".jfif"}, {{{0, "\xFF\xD8\xFF"sv}}}},
    {{".png"}, {{{0, "\x89PNG\r\n\x1A\n"sv}}}},
    {{".gif"}, {{{0, "GIF87a"sv}, {0, "GIF89a"sv}}}},
    {{".webp"}, {{{8, "WEBP"sv}}}},
    {{".zip", ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".jar"},
     {{{0, "PK\x03\x04"sv}, {0, "PK\x05\x06"sv}, {0, "PK\x07\x08"sv}}}},
    {{".epub", ".apk"}, {{{0, "PK\x03\x04"sv}}}},
    {{".gz", ".tgz"}, {{{0, "\x1F\x8B"sv}}}},
    {{".xz", ".txz"}, {{{0, "\xFD\x37\x7A\x58\x5A\x00"sv}}}},
    {{".bz2", ".tbz2"}, {{{0, "BZh"sv}}}},
    {{".zst"}, {{{0, "\x28\xB5\x2F\xFD"sv}}}},
    {{".7z"}, {{{0, "7z\xBC\xAF\x27\x1C"sv}}}},
    {{".rar"}, {{{0, "Rar!\x1A\x07"sv}}}},
    {{".pdf"}, {{{0, "%PDF-"sv}}}},
    {{".mp4", ".m4a", ".m4v", ".mov", ".heic", ".heif", ".3gp", ".avif"}, {{{4, "ftyp"sv}}}},
    {{".mkv", ".webm"}, {{{0, "\x1A\x45\xDF\xA3"sv}}}},
    {{".ogg", ".oga", ".opus", ".flac"}, {{{0, "OggS"sv}, {0, "fLaC"sv}}}},
}};

bool carries(const Format& format, std::string_view head) {
  return std::any_of(format.signatures.begin(), format.signatures.end(), [&](const Signature& s) {
    return !s.bytes.empty() && head.size() >= s.offset + s.bytes.size() &&
           head.substr(s.offset, s.bytes.size()) == s.bytes;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Keeps a table within MAX_TRACKED_PATHS: a full table is emptied (what it forgets only makes a
// later rewrite count in full, or a new file look old).
template <typename Map>
void bound(Map& map) {
  if (map.size() >= MAX_TRACKED_PATHS) map.clear();
}

}  // namespace

bool path_inside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder.ends_with('/'));
}

double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : bytes) ++counts[c];
  const double total = static_cast<double>(bytes.size());
  double bits = 0;
  for (std::size_t n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / total;
    bits -= p * std::log2(p);
  }
  return bits;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string head(limit, '\0');
    std::size_t used = 0;
    while (used < limit) {
      ssize_t n = ::pread(fd, head.data() + used, limit - used, static_cast<off_t>(used));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    head.resize(used);
    out = std::move(head);
  }
  ::close(fd);
  return out;
}

std::optional<bool> matches_format_of(std::string_view extension, std::string_view head) {
  const std::string ext = lower(extension);
  if (ext.empty()) return std::nullopt;
  for (const auto& format : FORMATS) {
    if (std::find(format.extensions.begin(), format.extensions.end(), ext) !=
        format.extensions.end()) {
      return carries(format, head);
    }
  }
  return std::nullopt;
}

bool has_known_format(std::string_view head) {
  return std::any_of(FORMATS.begin(), FORMATS.end(),
                     [&](const Format& format) { return carries(format, head); });
}

MassRewriteHandler::MassRewriteHandler(std::vector<std::string> folders, Hooks hooks,
                                       SteadyClock clock)
    : folders_(std::move(folders)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

void MassRewriteHandler::on_created(const platform::FsEvent& event) {
  if (event.is_directory) return;
  bound(created_);
  created_[event.path] = clock_();
}

bool MassRewriteHandler::fresh(const std::string& path, SteadyTime now) const {
  auto found = created_.find(path);
  return found != created_.end() && now - found->second < FRESH_SECONDS;
}

void MassRewriteHandler::on_write_closed(const platform::FsEvent& event) {
  auto head = read_file_head(event.path);
  if (!head) return;
  const SteadyTime now = clock_();
  const bool high = shannon_entropy(*head) >= ENCRYPTED_ENTROPY;
  std::optional<bool> was_high;
  if (auto known = high_entropy_.find(event.path); known != high_entropy_.end()) {
    was_high = known->second;
  }
  bound(high_entropy_);
  high_entropy_[event.path] = high;
  if (!high) return;

  if (fresh(event.path, now)) {
    // A new file alone never counts; one in no known format may be half of a copy-and-delete.
    if (has_known_format(*head)) return;
    auto& copies = copies_[parent_of(event.path)];
    copies.push_back(Copy{now, event.path});
    while (copies.size() > 64) copies.pop_front();
    if (copies_.size() > 1024) copies_.clear();
    return;
  }
  const auto format = matches_format_of(path_extension(event.path), *head);
  if (format == true) return;  // still a valid file of its kind
  const double weight = (!format.has_value() && was_high == true) ? 0.5 : 1.0;
  count(event.path, weight, now);
}

void MassRewriteHandler::on_deleted(const platform::FsEvent& event) {
  if (event.is_directory) return;
  const SteadyTime now = clock_();
  const bool was_new = fresh(event.path, now);
  created_.erase(event.path);
  high_entropy_.erase(event.path);
  if (event.moved || was_new) return;
  auto found = copies_.find(parent_of(event.path));
  if (found == copies_.end()) return;
  auto& copies = found->second;
  while (!copies.empty() && now - copies.front().at > REWRITE_WINDOW) copies.pop_front();
  // The copy carries the original's name, or its stem, in front ("report.docx.locked",
  // "report.enc"); a file merely replaced by another one (an extraction over a tree) does not.
  const std::string name = event.path.substr(event.path.rfind('/') + 1);
  const std::string stem = name.substr(0, name.find('.', 1)) + ".";
  auto copy = std::find_if(copies.begin(), copies.end(), [&](const Copy& c) {
    const std::string_view copy_name = std::string_view(c.path).substr(c.path.rfind('/') + 1);
    return copy_name.starts_with(stem) || copy_name.starts_with(name);
  });
  if (copy == copies.end()) {
    if (copies.empty()) copies_.erase(found);
    return;
  }
  copies.erase(copy);
  if (copies.empty()) copies_.erase(found);
  count(event.path, 1.0, now);
}

void MassRewriteHandler::expire(SteadyTime now) {
  while (!window_.empty() && now - window_.front().at > REWRITE_WINDOW) {
    total_ -= window_.front().weight;
    in_window_.erase(window_.front().path);
    window_.pop_front();
  }
  if (window_.empty()) total_ = 0;
}

std::string MassRewriteHandler::root_of(const std::string& path) const {
  std::string best;
  for (const auto& folder : folders_) {
    if (path_inside(path, folder) && folder.size() > best.size()) best = folder;
  }
  return best.empty() ? parent_of(path) : best;
}

void MassRewriteHandler::count(const std::string& path, double weight, SteadyTime now) {
  expire(now);
  if (!in_window_.insert(path).second) return;  // this path already counts in this window
  const bool quiet = window_.empty();
  window_.push_back(Counted{now, path, weight});
  total_ += weight;
  if (quiet && hooks_.on_first_count) hooks_.on_first_count();
  if (total_ + 1e-9 < REWRITE_THRESHOLD) return;

  RewriteTrip trip;
  trip.trigger = "mass_rewrite";
  for (const auto& counted : window_) {
    if (trip.files.size() < MAX_TRIP_FILES) trip.files.push_back(counted.path);
    std::string root = root_of(counted.path);
    if (std::find(trip.folders.begin(), trip.folders.end(), root) == trip.folders.end()) {
      trip.folders.push_back(std::move(root));
    }
  }
  window_.clear();
  in_window_.clear();
  total_ = 0;
  if (hooks_.on_trip) hooks_.on_trip(trip);
}

}  // namespace endpoint::monitor
