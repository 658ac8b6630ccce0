// The command line's memory of a spaCy helper that cannot run: one small file in the query
// cache's folder of the working directory (".kelvarin-cache/spacy-probe.json"), so that a run
// after one that found spaCy missing does not start Python (a second or more each time) only to
// find out again.
//
//   auto memory = spacy_probe::command_line_probe_memory();
//   options.spacy_probe_memory = memory;              // handed down to the spaCy ranker
//
// The file holds the interpreter's identity (path, size, modification time), when the failure
// was found and its reason, so that the fallback warning keeps its words on every run. A memory
// answers for the same interpreter only and for one hour (someone who installs spaCy after the
// warning gets it used within that time). A file that cannot be read, does not read as such a
// record, or cannot be written is no memory: never an error, never a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::engine::spacy_probe {

// The query cache's folder (query_cache::kCacheDir, which cannot be included here: the query
// cache builds through engine::analysis, which uses this memory). A test holds the two equal.
inline constexpr const char* kCacheDir = ".kelvarin-cache";
inline constexpr std::string_view kProbeFileName = "spacy-probe.json";
inline constexpr std::string_view kProbeVersion = "v1-spacy-probe";
inline constexpr std::chrono::hours kProbeLifetime{1};

// The file's record, written compactly with its keys in this order; read back strictly (every
// key required, a repeated key refused, unknown keys skipped).
struct ProbeRecord {
  std::string version;
  std::string interpreter;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t failed_at_ms = 0;  // milliseconds since the Unix epoch, by common::clock
  std::string reason;

  std::string to_json() const;
  static Result<ProbeRecord> from_json(std::string_view text);
};

// A memory in one file, written through the crash-safe writer (missing folders are made).
class FileProbeMemory final : public tier1::SpacyProbeMemory {
 public:
  explicit FileProbeMemory(std::filesystem::path file) : file_(std::move(file)) {}

  // The remembered reason when the file's record is of this version and interpreter and was
  // written less than kProbeLifetime ago (by common::clock; not in the future).
  std::optional<std::string> recall(const tier1::InterpreterIdentity& interpreter) const override;
  // Replaces the file with a record of this failure, found now.
  void remember(const tier1::InterpreterIdentity& interpreter,
                std::string_view reason) const override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The file of the command line: kProbeFileName in kCacheDir, relative to the working directory.
std::filesystem::path probe_file();

// A memory in probe_file().
std::shared_ptr<const tier1::SpacyProbeMemory> command_line_probe_memory();

}  // namespace kelvarin::engine::spacy_probe
