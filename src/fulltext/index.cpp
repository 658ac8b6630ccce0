#include "fulltext/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "common/files.hpp"
#include "common/lock_file.hpp"
#include "fulltext/error.hpp"
#include "fulltext/segment.hpp"
#include "common/atomic_write.hpp"

namespace kelvarin::fulltext {

namespace {

constexpr std::string_view kFormatName = "kelvarin-fulltext";
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::string_view kSegmentSuffix = ".kfs";
constexpr size_t kMaxCommitFileBytes = 64u << 20;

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

// Temporary files the atomic writer leaves behind when a process dies mid-write.
bool is_stale_temporary(std::string_view name) {
  if (name.size() < 6 || name[0] != '.' || name.substr(name.size() - 4) != ".tmp") return false;
  std::string_view rest = name.substr(1);
  return is_segment_file(rest.substr(0, rest.find(kSegmentSuffix) + kSegmentSuffix.size())) ||
         rest.substr(0, kCommitFileName.size() + 1) == std::string(kCommitFileName) + ".";
}

std::string random_segment_name() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("{}{:016x}{:016x}", kSegmentPrefix, rng(), rng());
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
  return j.dump(2) + "\n";
}

struct ParsedCommit {
  Schema schema;
  uint64_t generation = 0;
  std::string metadata;
  std::vector<std::pair<std::string, uint64_t>> segments;  // name, max_doc
};

Result<ParsedCommit> parse_commit_file(const std::string& text, const std::string& path) {
  auto bad = [&](std::string_view what) {
    return make_error(ErrorKind::kCorrupt, fmt::format("damaged commit file {}: {}", path, what));
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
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
    for (const auto& s : j.at("segments")) {
      std::string name = s.at("name").get<std::string>();
      if (name.find('/') != std::string::npos ||
          !is_segment_file(name + std::string(kSegmentSuffix))) {
        return bad(fmt::format("bad segment name \"{}\"", name));
      }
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

// ---- shared state
// --------------------------------------------------------------------------------

struct IndexState {
  Schema schema;
  AnalyzerRegistry analyzers;
  std::optional<std::string> directory;

  std::mutex mu;  // guards the fields below
  std::shared_ptr<const Commit> committed = std::make_shared<Commit>();
  bool writer_alive = false;

  std::shared_ptr<const Commit> latest() {
    std::lock_guard lock(mu);
    return committed;
  }
};

namespace {

// Loads the commit of `dir`, reusing the readers of `known` for segments it already has open.
Result<std::pair<Schema, std::shared_ptr<const Commit>>> load_directory_commit(
    const std::string& dir, const Commit* known) {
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
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> text, read_commit_file(dir));
  if (!text) {
    KELVARIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
    if (names.empty()) {
      return make_error(ErrorKind::kIndexNotFound,
                        fmt::format("no full-text index: {} is empty", dir));
    }
    return make_error(ErrorKind::kNotAnIndex,
                      fmt::format("{} is not empty and holds no full-text index", dir));
  }
  const std::string commit_path = join_path(dir, kCommitFileName);
  KELVARIN_ASSIGN_OR_RETURN(ParsedCommit parsed, parse_commit_file(*text, commit_path));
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
      const std::string path = join_path(dir, name + std::string(kSegmentSuffix));
      auto data = SegmentData::map_file(path);
      if (!data.ok()) {
        if (data.error().code() == ErrorCode::kNotFound) {
          return make_error(ErrorKind::kCorrupt,
                            fmt::format("segment file {} of the commit is missing", path));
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
  return std::make_pair(std::move(parsed.schema), std::shared_ptr<const Commit>(std::move(commit)));
}

Status write_file(const std::string& dir, std::string_view name, std::string_view bytes,
                  const WriterOptions& options) {
  if (options.before_file_write) KELVARIN_TRY_STATUS(options.before_file_write(name));
  const std::string path = join_path(dir, name);
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, bytes, false)
      .context(fmt::format("writing {}", path));
}

Result<std::filesystem::path> ensure_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::from_errno(ec.value(), fmt::format("creating {}", dir));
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
  if (!names.empty()) {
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
  KELVARIN_ASSIGN_OR_RETURN(auto loaded, load_directory_commit(directory, nullptr));
  auto state = std::make_shared<IndexState>();
  state->schema = std::move(loaded.first);
  state->directory = directory;
  state->committed = std::move(loaded.second);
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
    KELVARIN_ASSIGN_OR_RETURN(auto loaded, load_directory_commit(*state.directory, current.get()));
    if (!(loaded.first == state.schema)) {
      return make_error(ErrorKind::kCorrupt, "the index schema changed on disk");
    }
    std::lock_guard lock(state.mu);
    if (loaded.second->generation >= state.committed->generation) {
      state.committed = std::move(loaded.second);
    }
  }
  KELVARIN_ASSIGN_OR_RETURN(IndexReader fresh, index_.reader());
  *this = std::move(fresh);
  return ok_status();
}

// ---- IndexWriter -------------------------------------------------------------------------------

struct IndexWriter::Impl {
  std::shared_ptr<IndexState> state;
  WriterOptions options;
  size_t budget = 0;
  std::unique_ptr<SegmentBuilder> builder;
  std::vector<SegmentEntry> pending;  // written out by the budget, not yet committed
  std::optional<common::lock_file::LockFile> lock;
  bool failed = false;

  ~Impl() {
    std::lock_guard guard(state->mu);
    state->writer_alive = false;
  }

  // Turns the buffered documents into a pending segment.
  Status flush() {
    if (builder->num_docs() == 0) return ok_status();
    std::string image = builder->finish();
    SegmentEntry entry;
    std::shared_ptr<const SegmentData> data;
    if (state->directory) {
      const std::string& dir = *state->directory;
      entry.name = random_segment_name();
      const std::string file = entry.name + std::string(kSegmentSuffix);
      struct stat st;
      if (::lstat(join_path(dir, file).c_str(), &st) == 0) {
        return make_error(ErrorKind::kFileAlreadyExists,
                          fmt::format("index file {} already exists", join_path(dir, file)));
      }
      KELVARIN_TRY_STATUS(write_file(dir, file, image, options));
      image.clear();
      image.shrink_to_fit();
      KELVARIN_ASSIGN_OR_RETURN(data, SegmentData::map_file(join_path(dir, file)));
    } else {
      data = SegmentData::from_bytes(std::move(image));
    }
    KELVARIN_ASSIGN_OR_RETURN(entry.reader, SegmentReader::open(std::move(data), state->schema));
    pending.push_back(std::move(entry));
    return ok_status();
  }

  Status collect_garbage() {
    if (!state->directory) return ok_status();
    const std::string& dir = *state->directory;
    std::set<std::string> keep;
    for (const auto& s : state->latest()->segments)
      keep.insert(s.name + std::string(kSegmentSuffix));
    for (const auto& s : pending)
      keep.insert(s.name + std::string(kSegmentSuffix));
    KELVARIN_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(dir));
    for (const auto& name : names) {
      if (keep.count(name) != 0) continue;
      if (!is_segment_file(name) && !is_stale_temporary(name)) continue;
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
    KELVARIN_ASSIGN_OR_RETURN(auto loaded,
                              load_directory_commit(*state_->directory, state_->latest().get()));
    std::lock_guard guard(state_->mu);
    if (loaded.second->generation >= state_->committed->generation) {
      state_->committed = std::move(loaded.second);
    }
  }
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

Result<uint64_t> IndexWriter::commit(std::string metadata) {
  Impl& w = *impl_;
  if (w.failed) return Error("the full-text index writer failed earlier; nothing is committed");
  Status flushed = w.flush();
  if (!flushed.ok()) {
    w.failed = true;
    return std::move(flushed).error();
  }
  auto previous = w.state->latest();
  auto next = std::make_shared<Commit>();
  next->generation = previous->generation + 1;
  next->metadata = std::move(metadata);
  next->segments = previous->segments;
  for (auto& s : w.pending)
    next->segments.push_back(s);
  if (w.state->directory) {
    KELVARIN_TRY_STATUS(write_file(*w.state->directory, kCommitFileName,
                                   commit_file_text(w.state->schema, *next), w.options));
  }
  {
    std::lock_guard guard(w.state->mu);
    w.state->committed = next;
  }
  w.pending.clear();
  KELVARIN_TRY_STATUS(w.collect_garbage());
  return next->generation;
}

std::future<Status> IndexWriter::garbage_collect_files() {
  std::promise<Status> done;
  done.set_value(impl_->collect_garbage());
  return done.get_future();
}

}  // namespace kelvarin::fulltext
