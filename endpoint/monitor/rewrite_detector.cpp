#include "endpoint/monitor/rewrite_detector.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <utility>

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
const std::array<Format, 23> FORMATS = {{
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
    {{".db", ".sqlite", ".sqlite3"}, {{{0, "SQLite format 3\0"sv}}}},
    {{".doc", ".xls", ".ppt", ".msg"}, {{{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv}}}},
    {{".pack"}, {{{0, "PACK"sv}}}},
    {{".idx"}, {{{0, "\xFFtOc"sv}}}},
    {{".kdbx"}, {{{0, "\x03\xD9\xA2\x9A"sv}}}},
    {{".o", ".so", ".ko", ".elf"},
     {{{0,
        "\x7F"
        "ELF"sv}}}},
    {{".a", ".deb"}, {{{0, "!<arch>\n"sv}}}},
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

// Whether the content of `path` changed within the last few seconds (wall-clock time, as the file
// system keeps it).
bool changed_lately(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - st.st_mtim.tv_sec <= 5;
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

std::optional<SampledFile> SampledFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<SampledFile> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
      out.emplace(SampledFile(nullptr, 0));
    } else if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
      out.emplace(SampledFile(static_cast<char*>(map), size));
    }
  }
  ::close(fd);  // the mapping holds the file
  return out;
}

SampledFile::SampledFile(SampledFile&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SampledFile& SampledFile::operator=(SampledFile&& other) noexcept {
  if (this != &other) {
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SampledFile::~SampledFile() {
  if (bytes_ != nullptr) ::munmap(bytes_, size_);
}

std::size_t SampledFile::count() const {
  constexpr std::size_t BLOCK = ENCRYPTED_SAMPLE_BYTES;
  return size_ <= BLOCK ? 1 : std::min<std::size_t>(SAMPLE_BLOCKS, (size_ + BLOCK - 1) / BLOCK);
}

void SampledFile::read(std::size_t first, std::size_t last, std::vector<std::string>& out) const {
  // Copied by the kernel: a page the file lost meanwhile (truncated by its writer) ends a block
  // short instead of raising SIGBUS here, and reading through the mapping raises no read events.
  constexpr std::size_t BLOCK = ENCRYPTED_SAMPLE_BYTES;
  const std::size_t n = count();
  last = std::min(last, n);
  first = std::min(first, last);
  out.resize(last - first);
  std::array<iovec, SAMPLE_BLOCKS> local{};
  std::array<iovec, SAMPLE_BLOCKS> remote{};
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t offset = n == 1 ? 0 : i * (size_ - BLOCK) / (n - 1);
    auto& block = out[i - first];
    block.assign(std::min(BLOCK, size_ - offset), '\0');
    local[i - first] = iovec{block.data(), block.size()};
    remote[i - first] = iovec{bytes_ + offset, block.size()};
  }
  if (bytes_ == nullptr || last == first) return;
  const ssize_t got =
      ::process_vm_readv(::getpid(), local.data(), last - first, remote.data(), last - first, 0);
  // A short copy ends at the first page lost: what follows it is cut off.
  std::size_t left = got > 0 ? static_cast<std::size_t>(got) : 0;
  for (auto& block : out) {
    const std::size_t kept = std::min(left, block.size());
    block.resize(kept);
    left -= kept;
  }
}

namespace {

// The judgement of a file's blocks, `block(i)` giving block i of `count` (the head first), as
// `judge_content` tells it; `block` is asked only for what the judgement still needs.
template <typename BlockAt>
Content judge_blocks(std::string_view extension, std::size_t count, BlockAt&& block) {
  const std::string_view head = count == 0 ? std::string_view() : block(0);
  const auto format = matches_format_of(extension, head);
  if (format == true || (!format.has_value() && has_known_format(head))) return Content::FORMAT;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view b = i == 0 ? head : block(i);
    if (shannon_entropy(b) >= ENCRYPTED_ENTROPY || armoured(b)) return Content::ENCRYPTED;
  }
  return Content::PLAIN;
}

}  // namespace

std::optional<std::vector<std::string>> read_file_blocks(const std::filesystem::path& path) {
  auto file = SampledFile::open(path);
  if (!file) return std::nullopt;
  std::vector<std::string> out;
  file->read(0, file->count(), out);
  return out;
}

Content SampledFile::judge(std::string_view extension) const {
  // The head alone mostly decides (a format, or content encrypted throughout); the rest is read
  // in one go only when it does not.
  std::vector<std::string> head;
  std::vector<std::string> rest;
  return judge_blocks(extension, count(), [&](std::size_t i) -> std::string_view {
    if (i == 0) {
      read(0, 1, head);
      return head.front();
    }
    if (rest.empty()) read(1, count(), rest);
    return rest[i - 1];
  });
}

std::optional<Content> judge_file(const std::filesystem::path& path) {
  auto file = SampledFile::open(path);
  if (!file) return std::nullopt;
  return file->judge(path_extension(path.string()));
}

bool armoured(std::string_view block) {
  std::string letters;
  letters.reserve(block.size());
  for (char c : block) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_') {
      letters += c;
    } else if (c != '\n' && c != '\r') {
      return false;
    }
  }
  // Long runs only: a short line of letters says nothing.
  return letters.size() >= 256 && letters.size() * 10 >= block.size() * 9 &&
         shannon_entropy(letters) >= ARMOURED_ENTROPY;
}

Content judge_content(std::string_view extension, const std::vector<std::string>& blocks) {
  return judge_blocks(extension, blocks.size(),
                      [&](std::size_t i) -> std::string_view { return blocks[i]; });
}

MassRewriteHandler::MassRewriteHandler(std::vector<std::string> folders, Hooks hooks,
                                       SteadyClock clock)
    : folders_(std::move(folders)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

namespace {

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Suffixes that people and programs add for their own ends.
bool everyday_suffix(const std::string& extension) {
  static const std::array<std::string_view, 12> suffixes = {
      ".bak",        ".old", ".orig", ".tmp",    ".temp", ".part",
      ".crdownload", ".swp", ".save", ".backup", ".txt",  ".md"};
  const std::string ext = lower(extension);
  return std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end();
}

// "report.docx" -> "report.docx.locked" or "report.locked": the name kept, an extension of no
// known kind added or put in place of the old one.
bool extension_added(const std::string& from, const std::string& to) {
  if (parent_of(from) != parent_of(to)) return false;
  const std::string old_name = name_of(from);
  const std::string new_name = name_of(to);
  const std::string ext = path_extension(new_name);
  if (ext.empty() || everyday_suffix(ext) || matches_format_of(ext, "").has_value()) return false;
  const std::string stem = old_name.substr(0, old_name.find('.', 1));
  return new_name.starts_with(old_name + ".") ||
         (new_name == stem + ext && ext != path_extension(old_name));
}

}  // namespace

void MassRewriteHandler::Window::expire(SteadyTime now) {
  while (!order.empty() && now - order.front().first > span) {
    auto found = weights.find(order.front().second);
    if (found != weights.end()) {
      total -= found->second;
      weights.erase(found);
    }
    order.pop_front();
  }
  if (order.empty()) total = 0;
}

bool MassRewriteHandler::Window::add(const std::string& path, double weight, SteadyTime now) {
  expire(now);
  const bool quiet = order.empty();
  auto [found, added] = weights.try_emplace(path, 0.0);
  if (weight > found->second) {
    total += weight - found->second;
    found->second = weight;
  }
  if (added) order.emplace_back(now, path);
  if (order.size() > MAX_TRACKED_PATHS) clear();
  return quiet;
}

void MassRewriteHandler::Window::clear() {
  order.clear();
  weights.clear();
  total = 0;
}

void MassRewriteHandler::on_created(const platform::FsEvent& event) {
  if (event.is_directory) return;
  const SteadyTime now = clock_();
  if (event.moved && moved_away_ && event.cookie != 0 && moved_away_->cookie == event.cookie) {
    const MovedAway from = std::move(*moved_away_);
    moved_away_.reset();
    renamed(from, event.path, now);
    return;
  }
  bound(created_);
  created_[event.path] = now;
}

bool MassRewriteHandler::fresh(const std::string& path, SteadyTime now) const {
  auto found = created_.find(path);
  return found != created_.end() && now - found->second < FRESH_SECONDS;
}

bool MassRewriteHandler::read_lately(const std::string& path, SteadyTime now) const {
  auto found = read_.find(path);
  return found != read_.end() && now - found->second < READ_MEMORY;
}

void MassRewriteHandler::forget(const std::string& path) {
  created_.erase(path);
  read_.erase(path);
  written_.erase(path);
  content_.erase(path);
  originals_.erase(path);
}

void MassRewriteHandler::on_read(const platform::FsEvent& event) {
  if (event.is_directory) return;
  const SteadyTime now = clock_();
  if (!read_lately(event.path, now) && !fresh(event.path, now)) {
    // What it holds as it is first read: what a rename over it replaces. Mapped now, judged only
    // when it is renamed over (a mapping keeps the file it mapped).
    if (auto file = SampledFile::open(event.path)) keep_original(event.path, std::move(*file), now);
  }
  bound(read_);
  read_[event.path] = now;
  if (hooks_.on_read && !fresh(event.path, now)) hooks_.on_read(event.path);
}

void MassRewriteHandler::on_modified(const platform::FsEvent& event) {
  if (event.is_directory) return;
  bound(written_);
  written_[event.path] = clock_();
}

void MassRewriteHandler::renamed(const MovedAway& from, const std::string& to, SteadyTime now) {
  // What stood at `to` was read lately: a rewrite of it. A file renamed over one nobody read
  // brings content from elsewhere (a mirror, a download, a save of a new version).
  const bool replaced_read = read_lately(to, now);
  std::optional<Content> replaced;
  if (auto known = originals_.find(to); known != originals_.end() && replaced_read) {
    replaced = known->second.file.judge(path_extension(to));
  }
  forget(to);
  // The file keeps what is known of it under its new name.
  if (from.created) created_[to] = *from.created;
  if (from.read) read_[to] = *from.read;
  if (from.content) content_[to] = *from.content;
  if (auto found = copies_.find(parent_of(from.path)); found != copies_.end()) {
    std::erase_if(found->second, [&](const Copy& c) { return c.path == from.path; });
  }

  if (replaced_read) {
    // A rewrite of `to` that landed as a rename: judged by the new content.
    created_.erase(to);
    const auto judged = judge_file(to);
    if (!judged) return;
    const Content content = *judged;
    content_[to] = content;
    if (content == Content::ENCRYPTED && replaced != Content::ENCRYPTED) count(to, 1.0, now);
    return;
  }
  if (!from.created || now - *from.created >= FRESH_SECONDS) {
    if (extension_added(from.path, to)) count(to, 0.5, now);
  }
}

void MassRewriteHandler::keep_original(const std::string& path, SampledFile file, SteadyTime now) {
  std::erase_if(originals_,
                [&](const auto& entry) { return now - entry.second.at >= READ_MEMORY; });
  if (originals_.size() >= MAX_ORIGINALS) {
    auto oldest =
        std::min_element(originals_.begin(), originals_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    originals_.erase(oldest);
  }
  originals_.insert_or_assign(path, Original{now, std::move(file)});
}

void MassRewriteHandler::on_write_closed(const platform::FsEvent& event) {
  // Rewritten in place: a mapping of it shows the new content now.
  originals_.erase(event.path);
  const auto judged = judge_file(event.path);
  if (!judged) return;
  const SteadyTime now = clock_();
  const Content content = *judged;
  std::optional<Content> before;
  if (auto known = content_.find(event.path); known != content_.end()) before = known->second;
  bound(content_);
  content_[event.path] = content;
  if (content != Content::ENCRYPTED) return;

  if (fresh(event.path, now)) {
    // A new file alone never counts; it may be half of a copy-and-delete.
    auto& copies = copies_[parent_of(event.path)];
    copies.push_back(Copy{now, event.path});
    while (copies.size() > 64) copies.pop_front();
    if (copies_.size() > 1024) copies_.clear();
    return;
  }
  // Written through write(2) with no read of it seen: content that came from elsewhere. No write
  // call seen at all, but changed just now (its time of modification): through a mapping, which
  // reads as it writes.
  auto wrote = written_.find(event.path);
  const bool mapped =
      (wrote == written_.end() || now - wrote->second >= READ_MEMORY) && changed_lately(event.path);
  const bool read = read_lately(event.path, now) || mapped;
  if (read && before != Content::ENCRYPTED) count(event.path, 1.0, now);
}

void MassRewriteHandler::on_deleted(const platform::FsEvent& event) {
  if (event.is_directory) return;
  const SteadyTime now = clock_();
  const bool was_new = fresh(event.path, now);
  const bool was_read = read_lately(event.path, now);
  if (event.moved) {
    MovedAway away{event.cookie, event.path, std::nullopt, std::nullopt, std::nullopt};
    if (auto c = created_.find(event.path); c != created_.end()) away.created = c->second;
    if (auto r = read_.find(event.path); r != read_.end()) away.read = r->second;
    if (auto k = content_.find(event.path); k != content_.end()) away.content = k->second;
    moved_away_ = std::move(away);
    forget(event.path);
    return;
  }
  forget(event.path);
  if (was_new) return;
  auto found = copies_.find(parent_of(event.path));
  if (found == copies_.end()) return;
  auto& copies = found->second;
  while (!copies.empty() && now - copies.front().at > REWRITE_WINDOW) copies.pop_front();
  // The copy of a file that was read carries any name; of one deleted unread, it carries the
  // original's name, or its stem, in front ("report.docx.locked", "report.enc"): a file merely
  // replaced by another one (an extraction over a tree) does neither.
  const std::string name = name_of(event.path);
  const std::string stem = name.substr(0, name.find('.', 1)) + ".";
  auto copy = std::find_if(copies.begin(), copies.end(), [&](const Copy& c) {
    const std::string copy_name = name_of(c.path);
    return was_read || copy_name.starts_with(stem) || copy_name.starts_with(name);
  });
  if (copy == copies.end()) {
    if (copies.empty()) copies_.erase(found);
    return;
  }
  copies.erase(copy);
  if (copies.empty()) copies_.erase(found);
  count(event.path, 1.0, now);
}

std::string MassRewriteHandler::root_of(const std::string& path) const {
  std::string best;
  for (const auto& folder : folders_) {
    if (path_inside(path, folder) && folder.size() > best.size()) best = folder;
  }
  return best.empty() ? parent_of(path) : best;
}

void MassRewriteHandler::count(const std::string& path, double weight, SteadyTime now) {
  const bool quiet = fast_.add(path, weight, now);
  slow_.add(path, weight, now);
  if (quiet && hooks_.on_first_count) hooks_.on_first_count(root_of(path), path);
  if (hooks_.on_count) hooks_.on_count(path);
  Window* tripped = fast_.total + 1e-9 >= fast_.threshold   ? &fast_
                    : slow_.total + 1e-9 >= slow_.threshold ? &slow_
                                                            : nullptr;
  if (tripped == nullptr) return;

  RewriteTrip trip;
  trip.trigger = "mass_rewrite";
  // The latest files, oldest first.
  const auto& order = tripped->order;
  const std::size_t skip = order.size() > MAX_TRIP_FILES ? order.size() - MAX_TRIP_FILES : 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string root = root_of(order[i].second);
    if (std::find(trip.folders.begin(), trip.folders.end(), root) == trip.folders.end()) {
      trip.folders.push_back(std::move(root));
    }
    if (i >= skip) trip.files.push_back(order[i].second);
  }
  fast_.clear();
  slow_.clear();
  if (hooks_.on_trip) hooks_.on_trip(trip);
}

}  // namespace endpoint::monitor
