// Self-update: asks the cloud for the latest agent version, and when a newer one is offered with
// an HTTPS download URL and a SHA-256 checksum (and, with a release key configured, a minisign
// signature), downloads it, verifies it, keeps a backup of the running executable, renames the
// new file over it and records the installation; `restart_agent` then runs the new program in
// place of this one.
//
// Guarantees:
// - The executable's path holds the old or the new program at every moment: the verified file is
//   written to a temporary name in the executable's own directory, synced, made 0700 and renamed
//   over it. The running file is never written in place.
// - Nothing unverified is installed: a wrong checksum, a download over the cap, or (with
//   HALVEX_UPDATE_PUBLIC_KEY set) a missing or bad signature deletes the download and changes
//   nothing.
// - The download carries only the User-Agent (never the device token), goes over verified TLS
//   and may only be redirected to other HTTPS URLs.
// - Failures are values: `check_version` never throws but for a failure to allocate.
//
// Every log line goes to "halvex.unified".
//
// Threads: `check_version` runs on a worker thread of the runtime, once at its start and then
// hourly, never two at once. The rest are pure functions or run on the caller's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "platform/process_image.h"

namespace agent {

// The largest update the agent downloads.
inline constexpr std::uint64_t MAX_UPDATE_BYTES = 209715200;
// Installations kept in the history file.
inline constexpr std::size_t MAX_UPDATE_HISTORY = 50;
// The runtime checks for an update this long after it started, and then again each time.
inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{3600};
// True in a build made for a package manager (the Debian package), which alone replaces the
// installed executable: also an agent that could write it (run by root) leaves it alone.
extern const bool PACKAGE_MANAGED_BUILD;

// True when `latest` is a higher dotted version than `current`. Both are trimmed and split at
// "."; each part must be decimal digits only (so "v1.2" and "1.2-beta" are never newer); the
// shorter list is padded with zeros. Parts of any length compare by value.
bool version_is_newer(std::string_view latest, std::string_view current);

// The backup of `executable`: its last extension replaced by ".bak", or ".bak" appended.
std::filesystem::path backup_path(const std::filesystem::path& executable);

// The lower-case hexadecimal SHA-256 of a file, read in pieces. Throws std::system_error.
std::string sha256_file(const std::filesystem::path& path);

// What `check_version` works on besides the agent configuration. The defaults are the real
// ones; tests point them at temporary places.
struct UpdateOptions {
  // The file to replace; empty: the executable recorded at start (platform/process_image.h).
  std::filesystem::path executable;
  // Where downloads and the history live; empty: UPDATE_DIR().
  std::filesystem::path update_dir;
  std::string running_version;  // empty: VERSION
  // A minisign public key (the base64 line beginning "RW"); nullopt: HALVEX_UPDATE_PUBLIC_KEY.
  std::optional<std::string> public_key;
  std::uint64_t max_bytes = MAX_UPDATE_BYTES;
  std::chrono::milliseconds version_timeout = std::chrono::seconds(15);
  // Longest wait for the download's connection, and longest silence of its body.
  std::chrono::milliseconds download_timeout = std::chrono::seconds(120);
  // The download's deadline grows with its size: after the first `download_grace` it must keep
  // up with `download_min_rate` bytes per second on average, so N bytes take at most
  // grace + N / rate (the 200 MB cap: under 55 minutes), or it is abandoned.
  std::chrono::milliseconds download_grace = std::chrono::seconds(30);
  std::uint64_t download_min_rate = 64 * 1024;
  // Asked during the download at least about once a second; true abandons it (the partial file
  // is removed). The runtime ties it to its stop. Empty: never.
  std::function<bool()> cancel;
  // Download and temporary files that a killed update left behind are removed once older than
  // this, at each check.
  std::chrono::seconds leftover_age = std::chrono::hours(1);
  // Offers are reported (once per process) but never installed: a package manager updates the
  // executable.
  bool package_managed = PACKAGE_MANAGED_BUILD;
  // Unix time in seconds, for the history.
  std::function<double()> now;
};

// One update check. True when a new executable is in place (now or by an earlier check of this
// offer), so that a restart is needed to run it; false otherwise, failures included.
bool check_version(const AgentConfig& config);
bool check_version(const AgentConfig& config, const UpdateOptions& options);

// Offered version texts longer than this are refused unread.
inline constexpr std::size_t MAX_VERSION_TEXT = 64;

// Removes download and temporary files of earlier, interrupted updates that are older than
// `age`: "agent_*.new" and the history's temporary files in `update_dir`, the executable's and
// its backup's temporary files beside `executable`. Failures are ignored.
void remove_update_leftovers(const std::filesystem::path& update_dir,
                             const std::filesystem::path& executable, std::chrono::seconds age);

// Logs "Restarting agent..." and replaces the process with the executable recorded at start,
// with the same arguments and process ID. When the new program cannot be run, the backup is put
// back (atomically), its checksum is recorded so that the offer is not installed again, and the
// previous program is run in its place. Returns only by throwing std::system_error when that
// fails too.
[[noreturn]] void restart_agent();
// The same for a given image and update directory (tests).
[[noreturn]] void restart_agent(const platform::ProcessImage& image,
                                const std::filesystem::path& update_dir);

// The version a signature's trusted comment names: the word "version:<text>" (as written by
// `minisign -t "version:1.2.3"`); nullopt when the comment names none or the text is not a
// minisign signature.
std::optional<std::string> signed_version(std::string_view signature_text);

// Minisign signatures of releases: Ed25519 over the file ("Ed") or over its BLAKE2b-512 digest
// ("ED"), and a global signature over the signature and its trusted comment.
namespace minisign {

struct PublicKey {
  std::string key_id;      // 8 bytes
  std::string public_key;  // 32 bytes
};

// The key from its base64 line (a whole ".pub" file is also taken: its last non-empty line).
// nullopt when it is not a minisign Ed25519 public key.
std::optional<PublicKey> parse_public_key(std::string_view text);

// Why a signature cannot be good whatever the file (not minisign's form, another algorithm, made
// with another key); empty when it may be.
std::string check_form(const PublicKey& key, std::string_view signature_text);

// Why a signature was refused; empty when it is good.
// `signature_text` is the whole ".minisig" file; `file` the downloaded executable.
std::string verify_file(const PublicKey& key, std::string_view signature_text,
                        const std::filesystem::path& file);

// The key id as minisign prints it (16 upper-case hexadecimal digits).
std::string key_id_text(std::string_view key_id);

}  // namespace minisign

}  // namespace agent
