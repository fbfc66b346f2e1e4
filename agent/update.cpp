#include "agent/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/cloud_api.h"
#include "agent/update_offer.h"
#include "agent/version.h"
#include "common/cloud_url.h"
#include "common/environment.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "platform/http_client.h"
#include "platform/process_image.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kVersionPath = "/api/v1/agent/version";
constexpr std::size_t kReadPiece = 256 * 1024;

common::logging::Logger& log() { return common::logging::get_logger("halvex.unified"); }

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself (a delayed write error).
  void close_checked(const std::string& what) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throw_errno(what);
  }

 private:
  int fd_;
};

Fd open_for_reading(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw_errno("cannot open " + path.string());
  return fd;
}

// Feeds the whole file to `piece`, in pieces of kReadPiece bytes.
template <typename F>
void read_pieces(const fs::path& path, F piece) {
  Fd fd = open_for_reading(path);
  std::vector<unsigned char> buffer(kReadPiece);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot read " + path.string());
    if (n == 0) break;
    piece(buffer.data(), static_cast<std::size_t>(n));
  }
}

void write_all(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot write " + path.string());
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string digest_file(const fs::path& path, const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  read_pieces(path, [&](const unsigned char* data, std::size_t size) {
    EVP_DigestUpdate(ctx.get(), data, size);
  });
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) {
    throw std::runtime_error("digest of " + path.string() + " failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xf]);
  }
  return text;
}

// Removes a file when the scope ends, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// A new file with a unique name beside `target`, mode 0600, close-on-exec.
std::pair<Fd, fs::path> make_temp_beside(const fs::path& target) {
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("cannot create a file in " + target.parent_path().string());
  return {Fd(fd), fs::path(pattern)};
}

void sync_directory(const fs::path& dir) {
  // Makes the rename itself durable; where a directory cannot be synced it is already as durable
  // as that file system allows.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `source` under a temporary name beside `target`, syncs it, sets `mode` and renames it
// over `target`: the path names the old file or the complete new one at every moment.
void replace_atomically(const fs::path& target, mode_t mode,
                        const std::function<void(int fd, const fs::path& temp)>& fill) {
  auto [fd, temp] = make_temp_beside(target);
  RemoveOnExit remove_temp(temp);
  fill(fd.get(), temp);
  if (::fsync(fd.get()) != 0) throw_errno("cannot sync " + temp.string());
  if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set the mode of " + temp.string());
  fd.close_checked("cannot write " + temp.string());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    throw_errno("cannot rename " + temp.string() + " to " + target.string());
  }
  remove_temp.release();
  sync_directory(target.parent_path());
}

void copy_into(int fd, const fs::path& source, const fs::path& temp) {
  read_pieces(source, [&](const unsigned char* data, std::size_t size) {
    write_all(fd, data, size, temp);
  });
}

// The backup keeps the running executable's bytes, permission bits and times.
void write_backup(const fs::path& executable) {
  const fs::path backup = backup_path(executable);
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) throw_errno("cannot stat " + executable.string());
  replace_atomically(backup, st.st_mode & 07777,
                     [&](int fd, const fs::path& temp) { copy_into(fd, executable, temp); });
  platform::copy_file_times(executable, backup);
}

// What lies at `path` when it is there but is not a regular file (a symbolic link, a FIFO, a
// directory): its kind; empty when it is absent or a regular file. Links are not followed.
std::string not_regular(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  return "not a regular file";
}

// The history's text, read without following a link at its name and only from a regular file
// (a FIFO there would block the read); anything else counts as no history, with a WARNING, and
// the rename of the next write replaces it.
Json read_history(const fs::path& path) {
  if (const std::string kind = not_regular(path); !kind.empty()) {
    log().warning("Update history %s is %s; it is not read and a new history replaces it",
                  path.c_str(), kind.c_str());
    return Json::array();
  }
  std::string text;
  try {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Json::array();
    }
    std::vector<char> buffer(kReadPiece);
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (const std::system_error&) {
    return Json::array();
  }
  return parse_update_history(text);
}

// Appends one installation. With `unless_recorded`, nothing is written when the last record
// already names this version and checksum (an installation found in place).
void append_history(const fs::path& path, const std::string& from, const std::string& to,
                    double timestamp, const std::string& checksum, bool unless_recorded = false) {
  Json history = read_history(path);
  if (unless_recorded && !history.empty() && history.back().is_object()) {
    const Json& last = history.back();
    if (last.value("to_version", Json()) == to &&
        last.value("checksum", Json()) == checksum.substr(0, 16)) {
      return;
    }
  }
  Json record = Json::object();
  record["from_version"] = from;
  record["to_version"] = to;
  record["timestamp"] = timestamp;
  record["checksum"] = checksum.substr(0, 16);
  history.push_back(std::move(record));
  while (history.size() > MAX_UPDATE_HISTORY) history.erase(history.begin());
  const std::string text = common::json_text_pretty(history);
  replace_atomically(path, 0600, [&](int fd, const fs::path& temp) {
    write_all(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size(), temp);
  });
}

double unix_now(const UpdateOptions& options) {
  if (options.now) return options.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The checksum of a release that was installed but could not be run: it is not installed again.
constexpr const char* kFailedRelease = "failed_release";

std::string failed_release(const fs::path& update_dir) {
  const fs::path path = update_dir / kFailedRelease;
  if (!not_regular(path).empty()) return {};
  std::string text;
  try {
    read_pieces(path, [&](const unsigned char* data, std::size_t size) {
      if (text.size() < 256) text.append(reinterpret_cast<const char*>(data), size);
    });
  } catch (const std::system_error&) {
    return {};
  }
  return std::string(trim(text));
}

void record_failed_release(const fs::path& update_dir, const std::string& checksum) {
  std::error_code ec;
  fs::create_directories(update_dir, ec);
  replace_atomically(update_dir / kFailedRelease, 0600, [&](int fd, const fs::path& temp) {
    const std::string line = checksum + "\n";
    write_all(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size(), temp);
  });
}

// Why a verified signature's file must still not be installed as `offered` (its trusted comment
// names another version); empty when it may. A comment that names no version is let through
// with a WARNING: releases signed before versions were named stay installable.
std::string version_refusal(std::string_view signature_text, const std::string& offered,
                            const std::string& shown) {
  const auto named = signed_version(signature_text);
  if (!named) {
    log().warning(
        "Update v%s: the signature's trusted comment names no version (expected "
        "\"version:%s\"); an older signed release offered as this version could not be told "
        "apart",
        shown.c_str(), shown.c_str());
    return {};
  }
  if (*named == offered) return {};
  return "the signature is for version " + common::utf8::one_line(named->substr(0, 64)) +
         ", not the offered one";
}

bool has_prefix(const std::string& text, std::string_view prefix) {
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool has_suffix(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes the entries of `dir` that `leftover` picks and that were last changed more than `age`
// ago. Links are removed, never followed; directories are left alone.
template <typename Pick>
void remove_old_entries(const fs::path& dir, std::chrono::seconds age, Pick leftover) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!leftover(name)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed <= age) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      log().info("Removed a leftover of an interrupted update: %s", entry.path().c_str());
    }
  }
}

// Directories already reported as not writable, so that each is reported once per process.
bool first_report_of(const fs::path& dir) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  return reported.insert(dir.string()).second;
}

std::atomic<bool> g_cleartext_refusal_noted{false};

}  // namespace

#ifdef HALVEX_PACKAGE_MANAGED
const bool PACKAGE_MANAGED_BUILD = true;
#else
const bool PACKAGE_MANAGED_BUILD = false;
#endif

fs::path backup_path(const fs::path& executable) {
  fs::path backup = executable;
  backup.replace_extension(".bak");
  return backup;
}

std::string sha256_file(const fs::path& path) { return hex(digest_file(path, EVP_sha256())); }

void remove_update_leftovers(const fs::path& update_dir, const fs::path& executable,
                             std::chrono::seconds age) {
  if (!update_dir.empty()) {
    remove_old_entries(update_dir, age, [](const std::string& name) {
      return (has_prefix(name, "agent_") && has_suffix(name, ".new")) ||
             has_prefix(name, ".update_history.json.tmp-") ||
             has_prefix(name, std::string(".") + kFailedRelease + ".tmp-");
    });
  }
  if (!executable.empty()) {
    const std::string own = "." + executable.filename().string() + ".tmp-";
    const std::string backup = "." + backup_path(executable).filename().string() + ".tmp-";
    remove_old_entries(executable.parent_path(), age, [&](const std::string& name) {
      return has_prefix(name, own) || has_prefix(name, backup);
    });
  }
}

bool check_version(const AgentConfig& config) { return check_version(config, UpdateOptions{}); }

bool check_version(const AgentConfig& config, const UpdateOptions& options) {
  auto& lg = log();
  const std::string running =
      options.running_version.empty() ? std::string(VERSION) : options.running_version;
  const fs::path executable =
      options.executable.empty() ? platform::process_image().executable : options.executable;
  fs::path update_dir;
  try {
    update_dir = options.update_dir.empty() ? UPDATE_DIR() : options.update_dir;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  // A download or a replacement killed half-way leaves its file behind; no check of this process
  // is running, and a running download keeps its file fresh. Beside an executable this agent
  // never replaces, none of its files can be.
  const bool replaces_executable = !options.package_managed && !executable.empty() &&
                                   ::access(executable.parent_path().c_str(), W_OK | X_OK) == 0;
  remove_update_leftovers(update_dir, replaces_executable ? executable : fs::path(),
                          options.leftover_age);

  // Steps up to the download: any failure is the service's and is only noted at DEBUG.
  UpdateOffer offer;
  std::optional<minisign::PublicKey> key;
  bool already_installed = false;
  try {
    const std::string url = common::cloud_url::join(config.api_url, kVersionPath);
    if (!config.device_token.empty() &&
        common::cloud_url::token_transport(url) != common::cloud_url::TokenTransport::Allowed) {
      if (!g_cleartext_refusal_noted.exchange(true)) {
        lg.error(
            "Refusing the update check: HALVEX_API_URL %s would send the device token "
            "unencrypted (use https, or http to a loopback address)",
            common::utf8::one_line(config.api_url).c_str());
      }
      throw std::runtime_error("token would travel in clear text");
    }
    platform::HttpRequest request;
    request.url = url;
    request.headers.push_back({"User-Agent", user_agent()});
    request.headers.push_back({"X-Device-Token", config.device_token});
    request.connect_timeout = options.version_timeout;
    request.read_timeout = options.version_timeout;
    request.total_timeout = options.version_timeout;
    request.max_body_bytes = 1024 * 1024;
    request.cancel = options.cancel;
    const auto response = platform::http_request(request);
    if (!response.ok()) throw std::runtime_error(response.describe());
    offer = parse_version_response(response.body, running);

    // A version text is logged and names a file: an overlong one is refused unread.
    if (offer.version.size() > MAX_VERSION_TEXT) {
      lg.warning("Update refused: the offered version is longer than %zu characters",
                 MAX_VERSION_TEXT);
      return false;
    }
    if (!version_is_newer(offer.version, running)) {
      lg.debug("Agent is up to date (v%s)", running.c_str());
      return false;
    }
    const std::string shown = common::utf8::one_line(offer.version);
    if (offer.url.rfind("https://", 0) != 0) {
      lg.warning("Update v%s available but no HTTPS download URL", shown.c_str());
      return false;
    }
    if (offer.checksum.size() != 64) {
      lg.warning("Update v%s rejected: missing or invalid SHA-256 checksum", shown.c_str());
      return false;
    }

    if (executable.empty()) throw std::runtime_error("the agent's executable path is not known");

    const auto configured =
        options.public_key ? options.public_key : common::env::get("HALVEX_UPDATE_PUBLIC_KEY");
    if (configured && !trim(*configured).empty()) {
      key = minisign::parse_public_key(*configured);
      if (!key) {
        lg.error("Update v%s refused: HALVEX_UPDATE_PUBLIC_KEY is not a minisign public key",
                 shown.c_str());
        return false;
      }
      // What can be told from the signature alone is refused before anything is downloaded.
      const bool offered = offer.signature && !trim(*offer.signature).empty();
      const std::string refusal = offered ? minisign::check_form(*key, *offer.signature)
                                          : std::string("no signature offered");
      if (!refusal.empty()) {
        lg.error("Update v%s refused: %s", shown.c_str(), refusal.c_str());
        return false;
      }
    }

    const fs::path exe_dir = executable.parent_path();
    // Where a package manager owns the executable it alone replaces it: said once per process.
    std::string left_alone;
    if (options.package_managed) {
      left_alone = executable.string() + " was installed by a package manager, which updates it";
    } else if (::access(exe_dir.c_str(), W_OK | X_OK) != 0) {
      left_alone = exe_dir.string() +
                   " is not writable by this user: the agent's package manager updates it";
    }
    if (!left_alone.empty()) {
      if (first_report_of(exe_dir)) {
        lg.info("Update v%s available, but %s; no download", shown.c_str(), left_alone.c_str());
      }
      return false;
    }

    // An offer already in place (installed by the start-up check of this process, say) needs
    // only the restart; downloading it again would also overwrite the backup of the program that
    // ran before it with a copy of itself.
    std::error_code ec;
    if (fs::is_regular_file(executable, ec) && sha256_file(executable) == offer.checksum) {
      already_installed =
          !key || (minisign::verify_file(*key, *offer.signature, executable).empty() &&
                   version_refusal(*offer.signature, offer.version, shown).empty());
    }
    if (!already_installed) {
      if (!update_dir.empty() && failed_release(update_dir) == offer.checksum) {
        lg.debug("Update v%s skipped: this release was installed before and could not be run",
                 shown.c_str());
        return false;
      }
      lg.info("Update available: v%s -> v%s, downloading...", running.c_str(), shown.c_str());
    }
    if (update_dir.empty()) throw std::runtime_error("the update directory is not known");
    fs::create_directories(update_dir);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    lg.debug("Version check failed (network issue or API unavailable)");
    return false;
  }

  const std::string shown = common::utf8::one_line(offer.version);
  const fs::path history = update_dir / "update_history.json";
  if (already_installed) {
    // Recorded, unless the installation that put it there already was (a kill between the
    // rename and the history write leaves it unrecorded).
    try {
      append_history(history, running, offer.version, unix_now(options), offer.checksum,
                     /*unless_recorded=*/true);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      lg.error("Update history not written: %s", e.what());
    }
    lg.info("Update v%s is already installed. Restart required.", shown.c_str());
    return true;
  }

  const fs::path download = update_dir / ("agent_" + offer.version + ".new");
  // A link or a FIFO planted at the download's name is neither followed nor waited on.
  if (const std::string kind = not_regular(download); !kind.empty()) {
    lg.warning("Update v%s refused: %s is %s, not a regular file", shown.c_str(), download.c_str(),
               kind.c_str());
    return false;
  }
  RemoveOnExit remove_download(download);
  try {
    platform::HttpRequest request;
    request.url = offer.url;
    request.headers.push_back({"User-Agent", user_agent()});
    request.connect_timeout = options.download_timeout;
    request.read_timeout = options.download_timeout;
    request.min_rate = options.download_min_rate;
    request.min_rate_grace = options.download_grace;
    if (options.download_min_rate > 0) {
      // Whatever the peer does, the download ends once the cap's own deadline has passed.
      request.total_timeout =
          options.download_grace +
          std::chrono::milliseconds(options.max_bytes * 1000 / options.download_min_rate + 1000);
    }
    request.max_body_bytes = static_cast<std::size_t>(options.max_bytes);
    request.body_file = download;
    request.cancel = options.cancel;
    const auto response = platform::http_request(request);
    if (response.cancelled) {
      lg.info("Update download of v%s abandoned: the agent is stopping", shown.c_str());
      return false;
    }
    if (response.outcome == platform::HttpOutcome::TooLarge) {
      lg.error("Update download exceeds %dMB limit — aborting",
               static_cast<int>(options.max_bytes / 1048576));
      return false;
    }
    if (!response.ok()) throw std::runtime_error(response.describe());

    const std::string digest = sha256_file(download);
    if (digest != offer.checksum) {
      lg.error("Checksum mismatch: expected %s, got %s",
               common::utf8::one_line(offer.checksum.substr(0, 16)).c_str(),
               digest.substr(0, 16).c_str());
      return false;
    }
    lg.info("Checksum verified: %s", digest.substr(0, 16).c_str());

    if (key) {
      std::string refusal = minisign::verify_file(*key, *offer.signature, download);
      if (refusal.empty()) refusal = version_refusal(*offer.signature, offer.version, shown);
      if (!refusal.empty()) {
        lg.error("Update v%s refused: %s", shown.c_str(), refusal.c_str());
        return false;
      }
      lg.info("Signature verified: key %s", minisign::key_id_text(key->key_id).c_str());
    }

    try {
      write_backup(executable);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      lg.warning("Backup failed (continuing anyway): %s", e.what());
    }

    replace_atomically(executable, 0700,
                       [&](int fd, const fs::path& temp) { copy_into(fd, download, temp); });
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    lg.error("Update download/apply failed: %s", e.what());
    return false;
  }

  // The new program is in place from here on: a history that cannot be written is reported, but
  // the restart it needs is not held back.
  try {
    append_history(history, running, offer.version, unix_now(options), offer.checksum);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    lg.error("Update history not written: %s", e.what());
  }
  lg.info("Update applied: v%s -> v%s. Restart required.", running.c_str(), shown.c_str());
  return true;
}

void restart_agent() {
  fs::path update_dir;
  try {
    update_dir = UPDATE_DIR();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
  restart_agent(platform::process_image(), update_dir);
}

void restart_agent(const platform::ProcessImage& image, const fs::path& update_dir) {
  log().info("Restarting agent...");
  std::string failure;
  try {
    platform::exec_process_image(image);
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  // The new program cannot be run (not a program for this system, say): the previous one goes
  // back in place and runs on; the release is not installed again.
  const fs::path backup = backup_path(image.executable);
  struct stat st {};
  if (image.executable.empty() || ::stat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::system_error(ENOEXEC, std::generic_category(),
                            "cannot run the new program (" + failure + ") and no backup exists");
  }
  std::string checksum;
  try {
    checksum = sha256_file(image.executable);
  } catch (const std::system_error&) {
  }
  replace_atomically(image.executable, st.st_mode & 07777,
                     [&](int fd, const fs::path& temp) { copy_into(fd, backup, temp); });
  try {
    platform::copy_file_times(backup, image.executable);
  } catch (const std::system_error&) {
  }
  if (!checksum.empty() && !update_dir.empty()) {
    try {
      record_failed_release(update_dir, checksum);
    } catch (const std::system_error&) {
    }
  }
  log().error(
      "The new program cannot be run (%s); the previous program is back in place and "
      "runs on",
      failure.c_str());
  platform::exec_process_image(image);
}

std::optional<std::string> signed_version(std::string_view signature_text) {
  const auto lines = split_lines(signature_text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 3 || lines[2].rfind(kTrusted, 0) != 0) return std::nullopt;
  std::string_view comment = lines[2].substr(kTrusted.size());
  constexpr std::string_view kVersion = "version:";
  while (!comment.empty()) {
    const auto blank = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, blank);
    if (word.rfind(kVersion, 0) == 0) return std::string(word.substr(kVersion.size()));
    if (blank == std::string_view::npos) break;
    comment.remove_prefix(blank + 1);
  }
  return std::nullopt;
}

namespace minisign {
namespace {

// Strict base64 (standard alphabet, padded); nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool ed25519_verify(const std::string& public_key, std::string_view signature,
                    const unsigned char* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
      public_key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), message, size) == 1;
}

// The legacy form signs the file itself: it is mapped rather than read into memory.
bool verify_whole_file(const std::string& public_key, std::string_view signature,
                       const fs::path& file) {
  Fd fd = open_for_reading(file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("cannot stat " + file.string());
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    const unsigned char nothing = 0;
    return ed25519_verify(public_key, signature, &nothing, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (data == MAP_FAILED) throw_errno("cannot map " + file.string());
  const bool good =
      ed25519_verify(public_key, signature, static_cast<const unsigned char*>(data), size);
  ::munmap(data, size);
  return good;
}

struct Parsed {
  std::string algorithm;  // "ED" (BLAKE2b-512 of the file is signed) or "Ed" (the file itself)
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;  // over `signature` followed by `trusted_comment`
};

// Reads a ".minisig" text and checks that it was made with `key`; the reason when not.
std::string parse_signature(const PublicKey& key, std::string_view text, Parsed& parsed) {
  const auto lines = split_lines(text);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  const std::string malformed = "signature is not a minisign signature";
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return malformed;
  }
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim(lines[i]).empty()) return malformed;
  }
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return malformed;
  parsed.algorithm = sig->substr(0, 2);
  const std::string key_id = sig->substr(2, 8);
  parsed.signature = sig->substr(10, 64);
  parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  parsed.global_signature = *global;
  if (parsed.algorithm != "ED" && parsed.algorithm != "Ed") {
    return "signature algorithm is not Ed25519";
  }
  if (key_id != key.key_id) {
    return "signature made with key " + key_id_text(key_id) + ", not the configured key " +
           key_id_text(key.key_id);
  }
  return {};
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::string_view line;
  for (auto candidate : split_lines(text)) {
    if (!trim(candidate).empty()) line = trim(candidate);
  }
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) return std::nullopt;
  return PublicKey{bytes->substr(2, 8), bytes->substr(10, 32)};
}

std::string key_id_text(std::string_view key_id) {
  // minisign shows the id as a little-endian 64-bit number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = key_id.size(); i-- > 0;) {
    const auto c = static_cast<unsigned char>(key_id[i]);
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xf]);
  }
  return text;
}

std::string check_form(const PublicKey& key, std::string_view signature_text) {
  Parsed parsed;
  return parse_signature(key, signature_text, parsed);
}

std::string verify_file(const PublicKey& key, std::string_view signature_text,
                        const fs::path& file) {
  Parsed parsed;
  if (auto refusal = parse_signature(key, signature_text, parsed); !refusal.empty()) {
    return refusal;
  }
  const std::string_view algorithm = parsed.algorithm;
  const std::string_view signature = parsed.signature;
  bool good = false;
  if (algorithm == "ED") {
    const std::string digest = digest_file(file, EVP_blake2b512());
    good = ed25519_verify(key.public_key, signature,
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  } else {
    good = verify_whole_file(key.public_key, signature, file);
  }
  if (!good) return "signature does not match the downloaded file";

  std::string signed_comment(signature);
  signed_comment += parsed.trusted_comment;
  if (!ed25519_verify(key.public_key, parsed.global_signature,
                      reinterpret_cast<const unsigned char*>(signed_comment.data()),
                      signed_comment.size())) {
    return "trusted comment signature does not match";
  }
  return {};
}

}  // namespace minisign

}  // namespace agent
