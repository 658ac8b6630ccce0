#include "fulltext/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>

#include "common/atomic_write.hpp"
#include "common/files.hpp"
#include "common/lock_file.hpp"
#include "fulltext/error.hpp"
#include "fulltext/footer.hpp"
#include "fulltext/merge.hpp"
#include "fulltext/segment.hpp"

namespace kelvarin::fulltext {

namespace {

constexpr std::string_view kFormatName = "kelvarin-fulltext";
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::string_view kSegmentSuffix = ".kfs";
constexpr size_t kMaxCommitFileBytes = 64u << 20;
// Opening starts again at most this many times when newer commits remove files meanwhile.
constexpr int kOpenAttempts = 16;

struct SegmentEntry {
  std::string name;  // file stem in a directory; empty in memory
  std::shared_ptr<const SegmentReader> reader;
};

struct Commit {
  uint64_t generation = 0;
  std::string metadata;
  std::vector<SegmentEntry> segments;
};

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_segment_file(std::string_view name) {
  return name.size() > kSegmentPrefix.size() + kSegmentSuffix.size() &&
         name.substr(0, kSegmentPrefix.size()) == kSegmentPrefix &&
         name.substr(name.size() - kSegmentSuffix.size()) == kSegmentSuffix;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A segment's name as commits give it: "seg-" and hexadecimal digits, as random_segment_name
// makes them, so that a name can only ever point at a file of this directory.
bool is_segment_name(std::string_view name) {
  if (!name.starts_with(kSegmentPrefix) || name.size() == kSegmentPrefix.size() ||
      name.size() > kSegmentPrefix.size() + 64) {
    return false;
  }
  return std::all_of(name.begin() + kSegmentPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The writer's process id when `name` is a temporary file of the engine's atomic writes,
// ".{file}.{pid}.{stamp}.tmp" where file is the commit file or a segment file.
std::optional<uint64_t> temporary_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 2 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  const size_t stamp_dot = rest.rfind('.');
  if (stamp_dot == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = rest.substr(stamp_dot + 1);
  rest = rest.substr(0, stamp_dot);
  const size_t pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(pid_dot + 1);
  const std::string_view file = rest.substr(0, pid_dot);
  if (!all_digits(stamp) || !all_digits(pid) || pid.size() > 18) return std::nullopt;
  if (file != kCommitFileName && !is_segment_file(file)) return std::nullopt;
  return std::stoull(std::string(pid));
}

bool is_engine_temporary(std::string_view name) {
  return temporary_writer(name).has_value();
}

// A temporary of the engine whose writer process no longer runs: a write killed mid-way.
bool is_stale_temporary(std::string_view name) {
  const std::optional<uint64_t> pid = temporary_writer(name);
  if (!pid) return false;
  // Ids beyond pid_t name no process; zero would signal the whole process group.
  if (*pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) return true;
  if (*pid == static_cast<uint64_t>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// 128 random bits from the kernel for every name: a generator kept in the process would hand
// the same names to every process forked from it.
std::string random_segment_name() {
  uint64_t bits[2] = {0, 0};
  size_t got = 0;
  auto* out = reinterpret_cast<char*>(bits);
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(out + got, sizeof bits - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bits) {
    // No kernel randomness: the device, read afresh, still differs between forked processes.
    std::random_device device;
    bits[0] = (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(::getpid());
    bits[1] = (uint64_t{device()} << 32) ^ device();
  }
  return fmt::format("{}{:016x}{:016x}", kSegmentPrefix, bits[0], bits[1]);
}

// Entry names of a directory, in byte order.
Result<std::vector<std::string>> list_directory(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::from_errno(errno, fmt::format("listing {}", dir));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::from_errno(err, fmt::format("listing {}", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of `names` that are not temporaries of the engine's writes; stale temporaries are
// removed on the way (best effort: one that stays is ignored all the same).
std::vector<std::string> without_temporaries(const std::string& dir,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (!is_engine_temporary(name)) {
      out.push_back(name);
    } else if (is_stale_temporary(name)) {
      ::unlink(join_path(dir, name).c_str());
    }
  }
  return out;
}

const char* record_name(IndexRecordOption r) {
  switch (r) {
    case IndexRecordOption::kBasic:
      return "basic";
    case IndexRecordOption::kWithFreqs:
      return "freqs";
    case IndexRecordOption::kWithFreqsAndPositions:
      return "positions";
  }
  return "basic";
}

std::string commit_file_text(const Schema& schema, const Commit& commit) {
  nlohmann::ordered_json j;
  j["format"] = kFormatName;
  j["format_version"] = kFormatVersion;
  j["generation"] = commit.generation;
  auto fields = nlohmann::ordered_json::array();
  for (const auto& f : schema.fields()) {
    nlohmann::ordered_json e;
    e["name"] = f.name;
    e["indexed"] = f.options.indexed;
    e["analyzer"] = f.options.analyzer;
    e["record"] = record_name(f.options.record);
    e["fieldnorms"] = f.options.fieldnorms;
    e["stored"] = f.options.stored;
    fields.push_back(std::move(e));
  }
  j["schema"] = std::move(fields);
  auto segments = nlohmann::ordered_json::array();
  for (const auto& s : commit.segments) {
    nlohmann::ordered_json e;
    e["name"] = s.name;
    e["max_doc"] = s.reader->max_doc();
    segments.push_back(std::move(e));
  }
  j["segments"] = std::move(segments);
  j["metadata"] = commit.metadata;
  std::string text = j.dump(2) + "\n";
  append_footer(text, kCommitFooterMagic);
  return text;
}

struct ParsedCommit {
  Schema schema;
  uint64_t generation = 0;
  std::string metadata;
  std::vector<std::pair<std::string, uint64_t>> segments;  // name, max_doc
};

Error damaged_commit_file(const std::string& path, std::string_view what) {
  return make_error(ErrorKind::kCorrupt, fmt::format("damaged commit file {}: {}", path, what));
}

// Why a commit file without a valid footer cannot be read. A commit file of format version 1
// carries no footer; its text tells its version, so such a directory is refused as another
// version, not as damaged.
Error unsealed_commit_file(const std::string& text, const std::string& path,
                           const Error& footer_error) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded() && j.is_object()) {
    if (!j.contains("format") || j["format"] != kFormatName) {
      return make_error(ErrorKind::kNotAnIndex,
                        fmt::format("{} does not carry the full-text index marker", path));
    }
    if (j.contains("format_version") && j["format_version"].is_number_unsigned() &&
        j["format_version"].get<uint64_t>() != kFormatVersion) {
      return make_error(ErrorKind::kFormatVersion,
                        fmt::format("the full-text index in {} has format version {}, this "
                                    "program reads version {}",
                                    path, j["format_version"].get<uint64_t>(), kFormatVersion));
    }
  }
  return damaged_commit_file(path, footer_error.message());
}

Result<ParsedCommit> parse_commit_file(const std::string& text, const std::string& path) {
  auto bad = [&](std::string_view what) { return damaged_commit_file(path, what); };
  auto body = footer_body(text, kCommitFooterMagic);
  if (!body.ok()) return unsealed_commit_file(text, path, body.error());
  if (!footer_crc_matches(text)) return bad("checksum mismatch");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  try {
    if (!j.is_object() || !j.contains("format") || j["format"] != kFormatName) {
      return make_error(ErrorKind::kNotAnIndex,
                        fmt::format("{} does not carry the full-text index marker", path));
    }
    if (!j.contains("format_version") || !j["format_version"].is_number_unsigned()) {
      return bad("no format version");
    }
    const uint64_t version = j["format_version"].get<uint64_t>();
    if (version != kFormatVersion) {
      return make_error(ErrorKind::kFormatVersion,
                        fmt::format("the full-text index in {} has format version {}, this "
                                    "program reads version {}",
                                    path, version, kFormatVersion));
    }
    ParsedCommit out;
    out.generation = j.at("generation").get<uint64_t>();
    out.metadata = j.at("metadata").get<std::string>();
    SchemaBuilder builder;
    for (const auto& f : j.at("schema")) {
      TextOptions o;
      o.indexed = f.at("indexed").get<bool>();
      o.analyzer = f.at("analyzer").get<std::string>();
      const std::string record = f.at("record").get<std::string>();
      if (record == "basic") {
        o.record = IndexRecordOption::kBasic;
      } else if (record == "freqs") {
        o.record = IndexRecordOption::kWithFreqs;
      } else if (record == "positions") {
        o.record = IndexRecordOption::kWithFreqsAndPositions;
      } else {
        return bad(fmt::format("unknown postings kind \"{}\"", record));
      }
      o.fieldnorms = f.at("fieldnorms").get<bool>();
      o.stored = f.at("stored").get<bool>();
      builder.add_text_field(f.at("name").get<std::string>(), std::move(o));
    }
    auto schema = builder.build();
    if (!schema.ok()) return bad(schema.error().message());
    out.schema = std::move(*schema);
    std::set<std::string> names;
    for (const auto& s : j.at("segments")) {
      std::string name = s.at("name").get<std::string>();
      if (!is_segment_name(name)) return bad(fmt::format("bad segment name \"{}\"", name));
      if (!names.insert(name).second) return bad(fmt::format("segment \"{}\" named twice", name));
      out.segments.emplace_back(std::move(name), s.at("max_doc").get<uint64_t>());
    }
    return out;
  } catch (const std::exception& e) {
    return bad(e.what());
  }
}

// Reads the commit file of `dir` when there is one.
Result<std::optional<std::string>> read_commit_file(const std::string& dir) {
  const std::string path = join_path(dir, kCommitFileName);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::from_errno(errno, fmt::format("opening {}", path));
  }
  common::files::UniqueFd file(fd);
  KELVARIN_ASSIGN_OR_RETURN(std::string text, common::files::read_all(fd, kMaxCommitFileBytes));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// ---- shared state ------------------------------------------------------------------------------

struct IndexState {
  Schema schema;
  AnalyzerRegistry analyzers;
  std::optional<std::string> directory;
  bool unfinished_writes = false;  // see Index::found_unfinished_writes

  std::mutex mu;  // guards the fields below
  std::shared_ptr<const Commit> committed = std::make_shared<Commit>();
  bool writer_alive = false;

  std::shared_ptr<const Commit> latest() {
    std::lock_guard lock(mu);
    return committed;
  }
};

namespace {

std::string segment_path(const std::string& dir, std::string_view name) {
  return join_path(dir, std::string(name) + std::string(kSegmentSuffix));
}

// Where a segment lives, for messages.
std::string describe_segment(const IndexState& state, const SegmentEntry& segment, size_t place) {
  if (state.directory) return segment_path(*state.directory, segment.name);
  return fmt::format("in-memory segment {}", place);
}

// Why `dir`, which has no commit file, holds no index. Temporaries of the engine's writes do not
// count, and those whose writer no longer runs are removed.
Error no_commit_error(const std::string& dir) {
  auto names = list_directory(dir);
  if (!names.ok()) return std::move(names).error();
  if (without_temporaries(dir, *names).empty()) {
    return make_error(ErrorKind::kIndexNotFound,
                      fmt::format("no full-text index: {} is empty", dir));
  }
  return make_error(ErrorKind::kNotAnIndex,
                    fmt::format("{} is not empty and holds no full-text index", dir));
}

struct LoadedCommit {
  Schema schema;
  std::shared_ptr<const Commit> commit;
};

// The commit described by `text`, reusing the readers of `known` for segments it already has
// open. Empty, with `missing` set, when a segment file of the commit does not exist.
Result<std::optional<LoadedCommit>> load_commit_text(const std::string& dir,
                                                     const std::string& text, const Commit* known,
                                                     std::string& missing) {
  KELVARIN_ASSIGN_OR_RETURN(ParsedCommit parsed,
                            parse_commit_file(text, join_path(dir, kCommitFileName)));
  auto commit = std::make_shared<Commit>();
  commit->generation = parsed.generation;
  commit->metadata = std::move(parsed.metadata);
  for (const auto& [name, max_doc] : parsed.segments) {
    std::shared_ptr<const SegmentReader> reader;
    if (known != nullptr) {
      for (const auto& s : known->segments) {
        if (s.name == name) reader = s.reader;
      }
    }
    if (!reader) {
      const std::string path = segment_path(dir, name);
      auto data = SegmentData::map_file(path);
      if (!data.ok()) {
        if (data.error().code() == ErrorCode::kNotFound) {
          missing = path;
          return std::optional<LoadedCommit>();
        }
        return std::move(data).error();
      }
      auto opened = SegmentReader::open(std::move(*data), parsed.schema);
      if (!opened.ok()) return std::move(opened).error().context(fmt::format("reading {}", path));
      reader = std::move(*opened);
    }
    if (reader->max_doc() != max_doc) {
      return make_error(ErrorKind::kCorrupt,
                        fmt::format("segment {} holds {} documents, the commit says {}", name,
                                    reader->max_doc(), max_doc));
    }
    commit->segments.push_back(SegmentEntry{name, std::move(reader)});
  }
  return std::optional<LoadedCommit>(
      LoadedCommit{std::move(parsed.schema), std::shared_ptr<const Commit>(std::move(commit))});
}

// Loads the newest commit of `dir`, reusing the readers of `known` for segments it already has
// open. A writer in another process may replace the commit and remove the files of the one being
// loaded meanwhile: then the commit file is read again.
Result<LoadedCommit> load_directory_commit(const std::string& dir, const Commit* known) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return make_error(ErrorKind::kIndexNotFound,
                        fmt::format("no full-text index: {} does not exist", dir));
    }
    return Error::from_errno(errno, fmt::format("opening {}", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return make_error(ErrorKind::kNotAnIndex, fmt::format("{} is not a directory", dir));
  }
  std::string previous;
  for (int attempt = 1;; ++attempt) {
    KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text, read_commit_file(dir));
    if (!text) return no_commit_error(dir);
    std::string missing;
    KELVARIN_ASSIGN_OR_RETURN(std::optional<LoadedCommit> loaded,
                              load_commit_text(dir, *text, known, missing));
    if (loaded) return std::move(*loaded);
    // The same commit file again, or too many newer ones in a row: the file is really gone.
    if (*text == previous || attempt == kOpenAttempts) {
      return make_error(ErrorKind::kCorrupt,
                        fmt::format("segment file {} of the commit is missing", missing));
    }
    previous = std::move(*text);
  }
}

// Whether `dir` holds what only an unfinished write leaves: temporaries of the engine's writes
// or segment files `commit` does not name.
Result<bool> has_unfinished_writes(const std::string& dir, const Commit& commit) {
  std::set<std::string> named;
  for (const auto& s : commit.segments)
    named.insert(s.name + std::string(kSegmentSuffix));
  KELVARIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
  for (const auto& name : names) {
    if (is_engine_temporary(name) || (is_segment_file(name) && named.count(name) == 0)) {
      return true;
    }
  }
  return false;
}

// The source segment `order` names whole, every document once in its order, when it names no
// other.
std::optional<size_t> whole_source(std::span<const SegmentReader* const> sources,
                                   std::span<const DocSource> order) {
  if (order.empty()) return std::nullopt;
  const uint32_t segment = order.front().segment;
  if (segment >= sources.size() || sources[segment]->max_doc() != order.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].segment != segment || order[i].doc != i) return std::nullopt;
  }
  return segment;
}

Status write_file(const std::string& dir, std::string_view name, std::string_view bytes,
                  const WriterOptions& options) {
  if (options.before_file_write) KELVARIN_TRY_STATUS(options.before_file_write(name));
  const std::string path = join_path(dir, name);
  // The files hold the documents' stored text: the owner's only.
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, bytes, true)
      .context(fmt::format("writing {}", path));
}

// The index's folder holds the documents' stored text too: a new one is the owner's only.
Result<std::filesystem::path> ensure_directory(const std::string& dir) {
  KELVARIN_TRY_STATUS(common::files::create_private_directories(dir));
  return std::filesystem::path(dir);
}

}  // namespace

// ---- Index
// ---------------------------------------------------------------------------------------

Index Index::create_in_ram(Schema schema) {
  auto state = std::make_shared<IndexState>();
  state->schema = std::move(schema);
  return Index(std::move(state));
}

Result<Index> Index::create_in_dir(const std::string& directory, Schema schema) {
  KELVARIN_TRY_STATUS(ensure_directory(directory));
  KELVARIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(directory));
  // A creation killed mid-way leaves only its temporary commit file: the directory is still empty.
  if (!without_temporaries(directory, names).empty()) {
    return make_error(
        ErrorKind::kNotAnIndex,
        fmt::format("cannot create a full-text index in {}: it is not empty", directory));
  }
  auto state = std::make_shared<IndexState>();
  state->schema = std::move(schema);
  state->directory = directory;
  KELVARIN_TRY_STATUS(write_file(directory, kCommitFileName,
                                 commit_file_text(state->schema, Commit{}), WriterOptions{}));
  return Index(std::move(state));
}

Result<Index> Index::open_in_dir(const std::string& directory) {
  KELVARIN_ASSIGN_OR_RETURN(LoadedCommit loaded, load_directory_commit(directory, nullptr));
  auto state = std::make_shared<IndexState>();
  KELVARIN_ASSIGN_OR_RETURN(state->unfinished_writes,
                            has_unfinished_writes(directory, *loaded.commit));
  state->schema = std::move(loaded.schema);
  state->directory = directory;
  state->committed = std::move(loaded.commit);
  return Index(std::move(state));
}

const Schema& Index::schema() const {
  return state_->schema;
}
AnalyzerRegistry& Index::analyzers() const {
  return state_->analyzers;
}
std::optional<std::string> Index::directory() const {
  return state_->directory;
}
uint64_t Index::generation() const {
  return state_->latest()->generation;
}
std::string Index::commit_metadata() const {
  return state_->latest()->metadata;
}
bool Index::found_unfinished_writes() const {
  return state_->unfinished_writes;
}

Status Index::verify() const {
  auto commit = state_->latest();
  if (state_->directory) {
    const std::string& dir = *state_->directory;
    KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text, read_commit_file(dir));
    if (!text) {
      return make_error(ErrorKind::kCorrupt, fmt::format("the commit file {} is missing",
                                                         join_path(dir, kCommitFileName)));
    }
    KELVARIN_TRY_STATUS(parse_commit_file(*text, join_path(dir, kCommitFileName)));
  }
  for (size_t i = 0; i < commit->segments.size(); ++i) {
    const SegmentEntry& s = commit->segments[i];
    Status checked = s.reader->verify();
    if (!checked.ok()) {
      return make_error(ErrorKind::kCorrupt, fmt::format("damaged index file {}: checksum mismatch",
                                                         describe_segment(*state_, s, i)));
    }
  }
  return ok_status();
}

Result<IndexReader> Index::reader() const {
  auto commit = state_->latest();
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  for (const auto& s : commit->segments)
    readers.push_back(s.reader);
  return IndexReader(*this, Searcher(state_->schema, std::move(readers), commit->generation),
                     commit->metadata);
}

Status IndexReader::reload() {
  IndexState& state = *index_.state_;
  if (state.directory) {
    auto current = state.latest();
    KELVARIN_ASSIGN_OR_RETURN(LoadedCommit loaded,
                              load_directory_commit(*state.directory, current.get()));
    if (!(loaded.schema == state.schema)) {
      return make_error(ErrorKind::kCorrupt, "the index schema changed on disk");
    }
    std::lock_guard lock(state.mu);
    if (loaded.commit->generation >= state.committed->generation) {
      state.committed = std::move(loaded.commit);
    }
  }
  KELVARIN_ASSIGN_OR_RETURN(IndexReader fresh, index_.reader());
  *this = std::move(fresh);
  return ok_status();
}

// ---- IndexWriter
// ---------------------------------------------------------------------------------

struct IndexWriter::Impl {
  std::shared_ptr<IndexState> state;
  WriterOptions options;
  size_t budget = 0;
  std::unique_ptr<SegmentBuilder> builder;
  // The segments the next commit names, in order: those of the latest commit, then the ones this
  // writer wrote; a merge replaces a run of them by one.
  std::vector<SegmentEntry> segments;
  std::optional<common::lock_file::LockFile> lock;
  std::optional<Error> cleanup_warning;
  bool failed = false;

  ~Impl() {
    std::lock_guard guard(state->mu);
    state->writer_alive = false;
  }

  // A new segment of `image`: written to its own file and mapped in a directory, held as it is
  // in memory.
  Result<SegmentEntry> add_segment(std::string image) {
    if (state->directory) return add_segment_file(image);
    SegmentEntry entry;
    KELVARIN_ASSIGN_OR_RETURN(
        entry.reader,
        SegmentReader::open(SegmentData::from_bytes(std::move(image)), state->schema));
    return entry;
  }

  // A new segment holding a copy of `image`, which the caller keeps.
  Result<SegmentEntry> add_segment_copy(std::string_view image) {
    if (state->directory) return add_segment_file(image);
    return add_segment(std::string(image));
  }

  // A new segment file of `image` in the directory, mapped.
  Result<SegmentEntry> add_segment_file(std::string_view image) {
    const std::string& dir = *state->directory;
    SegmentEntry entry;
    entry.name = random_segment_name();
    const std::string file = entry.name + std::string(kSegmentSuffix);
    struct stat st;
    if (::lstat(join_path(dir, file).c_str(), &st) == 0) {
      return make_error(ErrorKind::kFileAlreadyExists,
                        fmt::format("index file {} already exists", join_path(dir, file)));
    }
    KELVARIN_TRY_STATUS(write_file(dir, file, image, options));
    KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<const SegmentData> data,
                              SegmentData::map_file(join_path(dir, file)));
    KELVARIN_ASSIGN_OR_RETURN(entry.reader, SegmentReader::open(std::move(data), state->schema));
    return entry;
  }

  // Turns the buffered documents into a segment.
  Status flush() {
    if (builder->num_docs() == 0) return ok_status();
    KELVARIN_ASSIGN_OR_RETURN(SegmentEntry entry, add_segment(builder->finish()));
    segments.push_back(std::move(entry));
    return ok_status();
  }

  // Merges segments [first, last) into one in their place. Every byte merged is checked against
  // its checksum first, so damage is found here instead of being copied.
  Status merge(size_t first, size_t last) {
    std::vector<const SegmentReader*> sources;
    for (size_t i = first; i < last; ++i) {
      if (!segments[i].reader->verify().ok()) {
        return make_error(ErrorKind::kCorrupt,
                          fmt::format("damaged index file {}: checksum mismatch",
                                      describe_segment(*state, segments[i], i)));
      }
      sources.push_back(segments[i].reader.get());
    }
    KELVARIN_ASSIGN_OR_RETURN(std::string image, merge_segments(state->schema, sources));
    KELVARIN_ASSIGN_OR_RETURN(SegmentEntry merged, add_segment(std::move(image)));
    segments.erase(segments.begin() + static_cast<ptrdiff_t>(first) + 1,
                   segments.begin() + static_cast<ptrdiff_t>(last));
    segments[first] = std::move(merged);
    return ok_status();
  }

  // Merges as the policy says until it says nothing more.
  Status merge_by_policy() {
    for (;;) {
      std::vector<uint64_t> counts;
      for (const auto& s : segments)
        counts.push_back(s.reader->max_doc());
      const auto plan = plan_merges(counts);
      if (plan.empty()) return ok_status();
      // Last range first, so the ranges still to do keep their places.
      for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
        KELVARIN_TRY_STATUS(merge(it->first, it->second));
      }
    }
  }

  Status collect_garbage() {
    if (!state->directory) return ok_status();
    const std::string& dir = *state->directory;
    std::set<std::string> keep;
    for (const auto& s : state->latest()->segments)
      keep.insert(s.name + std::string(kSegmentSuffix));
    for (const auto& s : segments)
      keep.insert(s.name + std::string(kSegmentSuffix));
    KELVARIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
    for (const auto& name : names) {
      if (keep.count(name) != 0) continue;
      // Holding the writer lock, every temporary of the engine here is a dead write's.
      if (!is_segment_file(name) && !is_engine_temporary(name)) continue;
      const std::string path = join_path(dir, name);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Error::from_errno(errno, fmt::format("removing {}", path));
      }
    }
    return ok_status();
  }
};

IndexWriter::IndexWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

Result<IndexWriter> Index::writer(size_t memory_budget_bytes, WriterOptions options) const {
  if (memory_budget_bytes == 0) {
    return make_error(ErrorKind::kInvalidArgument, "the writer's memory budget is 0 bytes");
  }
  std::vector<std::shared_ptr<const Analyzer>> analyzers;
  for (const auto& entry : state_->schema.fields()) {
    if (!entry.options.indexed) {
      analyzers.push_back(nullptr);
      continue;
    }
    auto a = state_->analyzers.get(entry.options.analyzer);
    if (!a) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("no analyzer named \"{}\" is registered (field \"{}\")",
                                    entry.options.analyzer, entry.name));
    }
    analyzers.push_back(std::move(a));
  }
  {
    std::lock_guard guard(state_->mu);
    if (state_->writer_alive) {
      return make_error(ErrorKind::kLockFailed, "the full-text index already has a writer");
    }
    state_->writer_alive = true;
  }
  auto impl = std::make_unique<IndexWriter::Impl>();
  impl->state = state_;  // from here on ~Impl clears writer_alive
  impl->options = std::move(options);
  impl->budget = memory_budget_bytes;
  impl->builder = std::make_unique<SegmentBuilder>(state_->schema, std::move(analyzers));
  if (state_->directory) {
    const std::string path = join_path(*state_->directory, kWriterLockFileName);
    KELVARIN_ASSIGN_OR_RETURN(auto lock, common::lock_file::LockFile::try_acquire(path));
    if (!lock) {
      return make_error(ErrorKind::kLockFailed,
                        fmt::format("the full-text index in {} already has a writer (lock file {})",
                                    *state_->directory, path));
    }
    impl->lock = std::move(*lock);
    // A writer of another process may have committed since this handle was opened.
    KELVARIN_ASSIGN_OR_RETURN(LoadedCommit loaded,
                              load_directory_commit(*state_->directory, state_->latest().get()));
    std::lock_guard guard(state_->mu);
    if (loaded.commit->generation >= state_->committed->generation) {
      state_->committed = std::move(loaded.commit);
    }
  }
  impl->segments = state_->latest()->segments;
  return IndexWriter(std::move(impl));
}

Status IndexWriter::add_document(const Document& document) {
  if (impl_->failed) {
    return Error("the full-text index writer failed earlier; nothing more is accepted");
  }
  Status added = impl_->builder->add(document);
  if (added.ok() && impl_->builder->memory_usage() >= impl_->budget) added = impl_->flush();
  if (!added.ok()) impl_->failed = true;
  return added;
}

Status IndexWriter::add_documents(std::span<const Document> documents) {
  if (impl_->failed) {
    return Error("the full-text index writer failed earlier; nothing more is accepted");
  }
  std::vector<SegmentBuilder::AnalyzedDocument> analyzed(documents.size());
  const SegmentBuilder& builder = *impl_->builder;
  tbb::parallel_for(size_t{0}, documents.size(),
                    [&](size_t i) { analyzed[i] = builder.analyze(documents[i]); });
  for (size_t i = 0; i < documents.size(); ++i) {
    Status added = impl_->builder->add_analyzed(documents[i], analyzed[i]);
    if (added.ok() && impl_->builder->memory_usage() >= impl_->budget) added = impl_->flush();
    if (!added.ok()) {
      impl_->failed = true;
      return added;
    }
    analyzed[i] = {};
  }
  return ok_status();
}

Result<uint64_t> IndexWriter::commit(std::string metadata) {
  Impl& w = *impl_;
  if (w.failed) return Error("the full-text index writer failed earlier; nothing is committed");
  Status flushed = w.flush();
  if (!flushed.ok()) {
    w.failed = true;
    return std::move(flushed).error();
  }
  KELVARIN_TRY_STATUS(w.merge_by_policy());
  auto next = std::make_shared<Commit>();
  next->generation = w.state->latest()->generation + 1;
  next->metadata = std::move(metadata);
  next->segments = w.segments;
  if (w.state->directory) {
    KELVARIN_TRY_STATUS(write_file(*w.state->directory, kCommitFileName,
                                   commit_file_text(w.state->schema, *next), w.options));
  }
  // The commit is durable: from here on nothing fails it.
  {
    std::lock_guard guard(w.state->mu);
    w.state->committed = next;
  }
  w.cleanup_warning.reset();
  Status collected = w.collect_garbage();
  if (!collected.ok()) {
    w.cleanup_warning = std::move(collected).error().context(
        fmt::format("the full-text index committed generation {}, but removing the files of "
                    "older commits failed",
                    next->generation));
  }
  return next->generation;
}

Status IndexWriter::merge_all() {
  Impl& w = *impl_;
  if (w.failed) return Error("the full-text index writer failed earlier; nothing is merged");
  Status flushed = w.flush();
  if (!flushed.ok()) {
    w.failed = true;
    return flushed;
  }
  if (w.segments.size() <= 1) return ok_status();
  return w.merge(0, w.segments.size());
}

Status IndexWriter::splice(const Searcher& base, std::span<const Document> added,
                           std::span<const DocSource> order) {
  Impl& w = *impl_;
  if (w.failed) return Error("the full-text index writer failed earlier; nothing is spliced");
  if (!(base.schema() == w.state->schema)) {
    return make_error(ErrorKind::kInvalidArgument,
                      "the base of a splice is an index of another schema");
  }
  if (w.builder->num_docs() != 0) {
    return make_error(ErrorKind::kInvalidArgument,
                      "documents added before a splice are not written out yet");
  }
  std::vector<const SegmentReader*> sources;
  sources.reserve(base.num_segments() + 1);
  for (size_t i = 0; i < base.num_segments(); ++i) {
    if (!base.segment(i).verify().ok()) {
      return make_error(ErrorKind::kCorrupt,
                        fmt::format("damaged base segment {} of a splice: checksum mismatch", i));
    }
    sources.push_back(&base.segment(i));
  }
  Status spliced = [&]() -> Status {
    // Nothing added and one base segment named whole, in its order: the splice is that segment's
    // image as it is (an image depends on its documents alone), so its bytes are copied.
    if (std::optional<size_t> whole = whole_source(sources, order); whole && added.empty()) {
      KELVARIN_ASSIGN_OR_RETURN(SegmentEntry entry, w.add_segment_copy(sources[*whole]->image()));
      w.segments.clear();
      w.segments.push_back(std::move(entry));
      return ok_status();
    }
    // The added documents become one more source, held in memory.
    std::vector<SegmentBuilder::AnalyzedDocument> analyzed(added.size());
    const SegmentBuilder& builder = *w.builder;
    tbb::parallel_for(size_t{0}, added.size(),
                      [&](size_t i) { analyzed[i] = builder.analyze(added[i]); });
    for (size_t i = 0; i < added.size(); ++i) {
      KELVARIN_TRY_STATUS(w.builder->add_analyzed(added[i], analyzed[i]));
      analyzed[i] = {};
    }
    KELVARIN_ASSIGN_OR_RETURN(
        std::shared_ptr<const SegmentReader> fresh,
        SegmentReader::open(SegmentData::from_bytes(w.builder->finish()), w.state->schema));
    sources.push_back(fresh.get());
    w.segments.clear();
    if (order.empty()) return ok_status();
    KELVARIN_ASSIGN_OR_RETURN(std::string image, splice_segments(w.state->schema, sources, order));
    KELVARIN_ASSIGN_OR_RETURN(SegmentEntry entry, w.add_segment(std::move(image)));
    w.segments.push_back(std::move(entry));
    return ok_status();
  }();
  if (!spliced.ok()) w.failed = true;
  return spliced;
}

const std::optional<Error>& IndexWriter::cleanup_warning() const {
  return impl_->cleanup_warning;
}

Status IndexWriter::garbage_collect_files() {
  return impl_->collect_garbage();
}

}  // namespace kelvarin::fulltext
