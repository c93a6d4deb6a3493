#pragma once
// The last minute the reminder loop finished, kept across restarts in one small file.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

// A minute the loop has finished: its local text, and the instant its minute started on the
// clock when the loop took it in (for a text a forward jump skipped, the jump's), so that a
// change of zone between runs, or a clock set back, shows.
struct doneMinute {
  std::string text;
  std::time_t instant = 0;
};

class minuteStore {
 public:
  // In TALLYBIRD_STATE_DIRECTORY, else in systemd's STATE_DIRECTORY (its first entry); nullopt
  // when neither is set: nothing is kept. Main thread, before any other thread starts.
  static std::optional<minuteStore> FromEnvironment();

  explicit minuteStore(std::filesystem::path directory);

  const std::filesystem::path& path() const { return file_; }

  // Whether the directory is one that only this user can change: a directory owned by the
  // effective user that neither its group nor others can write. The error is the line to print.
  std::expected<void, std::string> checkDirectory() const;

  // The stored minute; nullopt when there is no file yet. The error is the line to print: a
  // file that cannot be read, is no regular file or is malformed.
  std::expected<std::optional<doneMinute>, std::string> load() const;

  // Replaces the stored minute: a temp file made afresh (never one found in its place), fsync,
  // rename, fsync of the directory, mode 0600, so that a crash leaves the old minute or the new
  // one. The error is the line to print.
  std::expected<void, std::string> save(const doneMinute& done) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path file_;
};
