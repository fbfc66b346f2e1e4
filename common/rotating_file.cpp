/*
 * Appends records to one path through a raw descriptor and rotates the file by size. Writes first
 * call open, which reads size_ and regular_ from fstat; rotation_due decides on those cached
 * values, rotate closes, shifts the numbered backups and reopens, and write_whole writes the bytes
 * and adds them to size_. Between writes size_ is the only count consulted, so only follow_path
 * picks up changes made by others.
 */
#include "common/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace common {

RotatingFile::RotatingFile(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(options) {}

RotatingFile::~RotatingFile() { close(); }

void RotatingFile::open() {
  if (fd_ >= 0) return;
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, options_.create_mode);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    // A FIFO or terminal gives regular_ false, which turns off both rotation and the cut-back
    // after a failed write.
    regular_ = S_ISREG(st.st_mode);
  } else {
    size_ = 0;
    regular_ = false;
  }
  fd_ = fd;
}

void RotatingFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void RotatingFile::follow_path() {
  if (fd_ < 0) return;
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd_, &open_file) != 0) {
    close();
    return;
  }
  // Device and inode tell a file renamed away or replaced at the path from the one still open; on
  // a mismatch the next write's open takes the path afresh.
  if (::stat(path_.c_str(), &named) != 0 || named.st_dev != open_file.st_dev ||
      named.st_ino != open_file.st_ino) {
    close();
    return;
  }
  size_ = static_cast<std::uint64_t>(open_file.st_size);
}

bool RotatingFile::rotation_due(std::uint64_t size, std::uint64_t record_size) const {
  // Example: with max_bytes 100 and size 60, a 40-byte record gives 100 >= 100 and rotates, a
  // 39-byte one does not; size > 0 lets an oversized record land whole in an empty file.
  return regular_ && options_.backup_count > 0 && size > 0 &&
         size + record_size >= options_.max_bytes;
}

void RotatingFile::rotate() {
  close();
  std::error_code ec;
  auto backup = [&](int n) {
    return std::filesystem::path(path_.string() + "." + std::to_string(n));
  };
  std::filesystem::remove(backup(options_.backup_count), ec);
  // Moving from the highest number down means no backup is overwritten before it has moved: with 3
  // backups, .2 goes to .3, then .1 to .2.
  for (int n = options_.backup_count - 1; n >= 1; --n) {
    if (std::filesystem::exists(backup(n), ec))
      std::filesystem::rename(backup(n), backup(n + 1), ec);
  }
  // When the live file cannot be moved, writing goes on in it rather than stopping.
  std::filesystem::rename(path_, backup(1), ec);
  open();
}

void RotatingFile::write_whole(std::string_view text, bool split_at_lines) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    // What reached the file beyond the last whole record is cut off again, so that the next
    // record does not continue a torn one.
    std::size_t whole = 0;
    if (split_at_lines && written > 0) {
      // Example: text "a\nbc\n" with 3 bytes written looks at "a\nb", finds the newline at index
      // 1, so whole is 2 and the one torn byte is cut off.
      const auto end = text.substr(0, written).rfind('\n');
      whole = end == std::string_view::npos ? 0 : end + 1;
    }
    if (regular_ && written > whole) {
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(written - whole)) {
        const off_t cut = end - static_cast<off_t>(written - whole);
        if (::ftruncate(fd_, cut) == 0) written = whole;
      }
    }
    size_ += written;
    throw std::system_error(error, std::generic_category(), "cannot write " + path_.string());
  }
  size_ += written;
}

void RotatingFile::write_record(std::string_view record) {
  open();
  if (rotation_due(size_, record.size())) rotate();
  write_whole(record, false);
}

void RotatingFile::write_lines(std::string_view lines) {
  open();
  while (!lines.empty()) {
    // The longest run of records that fits before the next rotation, at least one record.
    std::size_t run = 0;
    std::uint64_t size = size_;
    while (run < lines.size()) {
      auto end = lines.find('\n', run);
      const std::size_t next = end == std::string_view::npos ? lines.size() : end + 1;
      const std::uint64_t record = next - run;
      if (rotation_due(size, record)) {
        // Only the first record of a run may trigger rotation; a later one ends the run, so the
        // records before it go into the current file.
        if (run > 0) break;
        rotate();
        size = size_;
      }
      size += record;
      run = next;
    }
    write_whole(lines.substr(0, run), true);
    lines.remove_prefix(run);
  }
}

}  // namespace common
