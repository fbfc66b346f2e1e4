// A file appended to in whole records and rotated by size: the one rotation rule of the agent,
// shared by its log files and its event log.
//
// Before a record is written, when the file is not empty and its size plus the record would reach
// `max_bytes`, the live file becomes "<name>.1", older backups move up by one and the one numbered
// `backup_count` is deleted; then a fresh live file is opened. A record is never split across two
// files, and an empty file is never rotated, so a record longer than the limit goes whole into a
// fresh file. Only regular files are rotated (a FIFO or /dev/stdout is written to as it is).
//
// A write that fails part-way never leaves part of a record behind in a regular file: the file is
// cut back to the end of the last whole record, so the next record starts on a line of its own.
//
// Threads: not synchronised; the owner serialises every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace common {

class RotatingFile {
 public:
  struct Options {
    std::uint64_t max_bytes = 10485760;  // 10 MiB
    int backup_count = 5;                // 0: never rotated
    mode_t create_mode = 0666;           // for files it creates (less the umask)
  };

  // Does not touch the file system; the first write opens the file.
  RotatingFile(std::filesystem::path path, Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Opens the file for appending, creating it when missing; a no-op when open. Throws
  // std::system_error naming the path.
  void open();
  void close();

  // For files that others may move or cut: when the path no longer names the open file (renamed
  // or deleted by someone else), the next write opens the path afresh; the size is read again
  // (a file cut to zero is written from its start).
  void follow_path();

  // One record, whole (it may hold several lines). Opens the file when closed. Throws
  // std::system_error when it cannot open, rotate into a fresh file, or write.
  void write_record(std::string_view record);

  // Consecutive records, each ending with "\n", each checked against the rotation rule: written
  // with as few writes as the rotations allow. Throws as `write_record`; the records written
  // before the failure stay whole in the file.
  void write_lines(std::string_view lines);

 private:
  // Whether a record of `record_size` bytes goes into a fresh file when the live one holds `size`.
  bool rotation_due(std::uint64_t size, std::uint64_t record_size) const;
  void rotate();
  // Writes `text` (whole records: one, or lines when `split_at_lines`) at the end; on failure cuts
  // the file back to the end of the last whole record and throws.
  void write_whole(std::string_view text, bool split_at_lines);

  std::filesystem::path path_;
  Options options_;
  int fd_ = -1;
  bool regular_ = false;  // whether the open file is a regular file
  std::uint64_t size_ = 0;
};

}  // namespace common
