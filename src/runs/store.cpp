/*
 * Every operation takes the file's lock, reads the whole file through store_file() and decodes it
 * line by line. keep and vote check the new record against what was read and then append it, all
 * under one lock, so the check and the append see the same file. After each append the byte cap is
 * applied, with record_lines and rewrite saying which lines count and how the kept ones are
 * written back.
 */
#include "runs/store.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace anvil::runs {

namespace {

// The records of `text` in file order: each run once (a repeated id keeps the first)
// with its latest vote.
std::vector<KeptRun> decode_all(std::string_view text) {
  std::vector<KeptRun> runs;
  // Index of each run in `runs` by id. A vote finds its run only here, so a vote whose run comes
  // later in the file, or is absent, is dropped. Example: the lines run A, vote A pass, vote A
  // fail give A with the fail vote.
  std::map<std::string, std::size_t, std::less<>> by_id;
  jsonl::for_each_line(text, [&](std::string_view line) {
    auto record = decode_line(line);
    if (!record)
      return;
    if (auto *run = std::get_if<Run>(&*record)) {
      if (by_id.emplace(run->id, runs.size()).second)
        runs.push_back(KeptRun{std::move(*run), std::nullopt});
    } else {
      auto &vote = std::get<Vote>(*record);
      if (auto it = by_id.find(vote.run_id); it != by_id.end())
        runs[it->second].vote = std::move(vote);
    }
  });
  return runs;
}

Expected<std::vector<KeptRun>> read_at(const std::filesystem::path &path) {
  TRY(text, store_file().load(path));
  // When load gives no text, the store is empty rather than an error.
  if (!text)
    return std::vector<KeptRun>{};
  return decode_all(text->view());
}

// The lines that hold a record, for the cap.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  jsonl::for_each_line(text, [&](std::string_view line) {
    if (decode_line(line))
      lines.push_back(line);
  });
  return lines;
}

// The cap's rewrite: the kept lines as they are, damaged ones dropped.
Status rewrite(const std::filesystem::path &path, std::string_view rest) {
  std::string kept;
  for (auto line : record_lines(rest)) {
    kept += line;
    kept.push_back('\n');
  }
  return store_file().replace(path, kept);
}

Status append_line(const std::filesystem::path &path, std::string line) {
  const std::string lines[] = {std::move(line)};
  TRY_VOID(store_file().append(path, lines));
  // The cap runs after the append, so a cap failure is returned even though the new line is
  // already in the file.
  return store_file().apply_cap(path, 0, record_lines, rewrite);
}

} // namespace

const jsonl::JsonlFile &store_file() {
  static const jsonl::JsonlFile file(store_file_name, "runs",
                                     jsonl::Cap{.bytes = cap_bytes, .records = 0, .keep_bytes = cap_keep_bytes});
  return file;
}

Expected<std::vector<KeptRun>> read_all() {
  TRY(held, store_file().lock());
  TRY(path, store_file().path());
  return read_at(path);
}

Status keep(const Run &run) {
  TRY(held, store_file().lock());
  TRY(path, store_file().path());
  TRY(runs, read_at(path));
  // A repeated id is refused here; a repeat that is in the file anyway is skipped by decode_all.
  if (std::any_of(runs.begin(), runs.end(), [&](const KeptRun &k) { return k.run.id == run.id; }))
    return fail(fmt::format("Run {} is already kept", run.id));
  return append_line(path, encode_line(run));
}

Status vote(const Vote &vote) {
  // These checks need no file, so they run before the lock is taken. With shown models A and B, a
  // Best vote naming C is refused.
  if (vote.models.size() < 2)
    return fail("A vote needs two or more replies");
  if (vote.outcome == Outcome::Best &&
      (!vote.winner || std::find(vote.models.begin(), vote.models.end(), *vote.winner) == vote.models.end()))
    return fail("The winner must be one of the shown models");
  TRY(held, store_file().lock());
  TRY(path, store_file().path());
  TRY(runs, read_at(path));
  if (std::none_of(runs.begin(), runs.end(), [&](const KeptRun &k) { return k.run.id == vote.run_id; }))
    return fail(fmt::format("No run {}", vote.run_id));
  return append_line(path, encode_line(vote));
}

Status forget() {
  TRY(held, store_file().lock());
  TRY(path, store_file().path());
  return store_file().remove(path);
}

Expected<RunList> list(const std::optional<std::string> &tag) {
  TRY(runs, read_all());
  RunList out;
  std::set<std::string> tags;
  for (const auto &k : runs)
    if (!k.run.tag.empty())
      tags.insert(k.run.tag);
  out.tags.assign(tags.begin(), tags.end());
  const bool all = !tag || tag->empty();
  // Walking backwards and then sorting stably by `at` puts later-kept runs first among equal
  // times. Example: A kept with at 5, then B at 5, then C at 9, gives C, B, A. Moving out is fine
  // because `runs` is local.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    if (all || it->run.tag == *tag)
      out.runs.push_back(std::move(*it));
  // Newest first by the time of the run; runs of one time stay newest-kept first.
  std::stable_sort(out.runs.begin(), out.runs.end(),
                   [](const KeptRun &a, const KeptRun &b) { return a.run.at > b.run.at; });
  return out;
}

} // namespace anvil::runs
