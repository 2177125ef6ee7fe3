#include "lib/jsonl_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <signal.h>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/syscall.h"

namespace anvil::jsonl {

namespace {

// The process that wrote a rewrite's temporary file of `file_name`, from its name;
// nullopt for any other file.
std::optional<pid_t> rewrite_temp_owner(std::string_view file_name, std::string_view name) {
  const std::string prefix = fmt::format(".{}.", file_name);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

} // namespace

FileLock::FileLock(FileLock &&other) noexcept : held_(std::move(other.held_)), dir_(std::move(other.dir_)) {}

FileLock::~FileLock() = default; // closing the directory releases the advisory lock

Expected<std::filesystem::path> JsonlFile::path() const {
  auto dir = config::app_data_dir();
  if (!dir)
    return fail(fmt::format("No app data directory: {}", dir.error()));
  if (auto made = config::make_private_dir(*dir); !made)
    return fail(fmt::format("Could not create {}: {}", dir->string(), made.error()));
  return *dir / name_;
}

Expected<FileLock> JsonlFile::lock() const {
  TRY(file, path());
  FileLock taken;
  taken.held_ = std::unique_lock(mutex_);
  // The directory, not the file: a rewrite renames a new file over the old one, and a
  // lock on the old file would not keep anyone out of the new one.
  taken.dir_ =
      UniqueFd(retry_on_eintr([&] { return ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (taken.dir_.get() < 0)
    return fail(fmt::format("Could not lock {}: {}", noun_, errno_text(errno)));
  if (retry_on_eintr([&] { return ::flock(taken.dir_.get(), LOCK_EX); }) != 0)
    return fail(fmt::format("Could not lock {}: {}", noun_, errno_text(errno)));
  remove_stale_rewrites(file.parent_path());
  return taken;
}

std::filesystem::path JsonlFile::temp_path(const std::filesystem::path &file) const {
  // Per process, so two instances of the application never share one; the process id
  // also tells a later start whether its writer is still alive.
  return file.parent_path() / fmt::format(".{}.{}.tmp", file.filename().string(), ::getpid());
}

// The caller holds the lock, so no rewrite of this process is under way; another
// process's file is removed only when that process no longer exists. The folder holds
// a handful of files, so this costs little on every lock, and a window that runs for
// days also clears what a killed headless run left.
void JsonlFile::remove_stale_rewrites(const std::filesystem::path &dir) const {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    auto owner = rewrite_temp_owner(name_, entry.path().filename().native());
    if (!owner)
      continue;
    if (*owner != ::getpid() && !(::kill(*owner, 0) != 0 && errno == ESRCH))
      continue; // its writer may still be at work
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

Expected<std::optional<RegularFile>> JsonlFile::open_for_reading(const std::filesystem::path &path) const {
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().code == ENOENT)
      return std::optional<RegularFile>{};
    return fail(fmt::format("Could not read {}: {}", noun_, file.error().message));
  }
  return std::optional<RegularFile>{std::move(*file)};
}

Expected<std::optional<Text>> JsonlFile::load(const std::filesystem::path &path, std::size_t padding) const {
  TRY(file, open_for_reading(path));
  if (!file)
    return std::optional<Text>{};
  Text text;
  std::size_t capacity = static_cast<std::size_t>(file->size()) + 1;
  text.data_.reset(new char[capacity + padding]); // left uninitialised: read() fills it
  for (;;) {
    if (text.size_ == capacity) { // the file grew since it was measured
      capacity *= 2;
      std::unique_ptr<char[]> bigger(new char[capacity + padding]);
      std::memcpy(bigger.get(), text.data_.get(), text.size_);
      text.data_ = std::move(bigger);
    }
    auto n = read_some(file->fd.get(), std::span<char>(text.data_.get() + text.size_, capacity - text.size_));
    if (!n)
      return fail(fmt::format("Could not read {}: {}", noun_, n.error()));
    if (*n == 0)
      break;
    text.size_ += *n;
  }
  std::memset(text.data_.get() + text.size_, 0, capacity - text.size_ + padding);
  return std::optional<Text>{std::move(text)};
}

Status JsonlFile::append(const std::filesystem::path &path, std::span<const std::string> lines) const {
  auto file = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0666);
  if (!file)
    return fail(fmt::format("Could not open {}: {}", noun_, file.error().message));
  const int fd = file->fd.get();
  off_t end = file->info.st_size;
  char last = '\n';
  if (end > 0 && read_some_at(fd, std::span<char>(&last, 1), std::uint64_t(end - 1)).value_or(0) == 1 && last != '\n') {
    if (auto w = write_fully(fd, "\n"); !w)
      return fail(fmt::format("Could not append: {}", w.error()));
    ++end;
  }
  std::string line;
  for (const auto &text : lines) {
    line.assign(text);
    line.push_back('\n');
    if (auto w = write_fully(fd, line); !w) {
      (void)::ftruncate(fd, end);
      return fail(fmt::format("Could not append: {}", w.error()));
    }
    end += static_cast<off_t>(line.size());
  }
  return {};
}

Status JsonlFile::replace(const std::filesystem::path &path, std::string_view content) const {
  if (auto replaced = replace_file(path, content, temp_path(path)); !replaced)
    return fail(fmt::format("Could not write {}: {}", noun_, replaced.error()));
  return {};
}

Status JsonlFile::remove(const std::filesystem::path &path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  if (::unlink(path.c_str()) != 0)
    return fail(fmt::format("Could not clear {}: {}", noun_, errno_text(errno)));
  return {};
}

Status JsonlFile::apply_cap(const std::filesystem::path &path, std::size_t padding, const RecordLines &record_lines,
                            const Rewrite &rewrite) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  if (static_cast<std::uintmax_t>(st.st_size) <= cap_.bytes)
    return {};
  TRY(text, load(path, padding));
  if (!text)
    return {};
  // Counting lines (never fewer than records) spares a file of big records a parse
  // of the whole of it on every append.
  auto view = text->view();
  auto line_bound = static_cast<std::size_t>(std::count(view.begin(), view.end(), '\n')) + 1;
  if (line_bound <= cap_.records)
    return {};
  auto lines = record_lines(view);
  if (lines.size() <= cap_.records)
    return {};
  // The newest records, as many as both keep limits allow; the rest of the file from
  // the first of them on is a whole-line text of its own.
  const char *const text_end = view.data() + view.size();
  std::size_t kept = 0;
  while (kept < lines.size() && kept < cap_.keep_records) {
    const char *from = lines[lines.size() - 1 - kept].data();
    if (static_cast<std::uintmax_t>(text_end - from) > cap_.keep_bytes)
      break;
    ++kept;
  }
  const char *first_kept = kept == 0 ? text_end : lines[lines.size() - kept].data();
  return rewrite(path, std::string_view(first_kept, static_cast<std::size_t>(text_end - first_kept)));
}

std::optional<std::string_view> content_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    return std::nullopt;
  return line;
}

} // namespace anvil::jsonl
