// The directory form: reopening, the marker and version checks, interrupted commits, removal of
// unreferenced files and the single writer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "fulltext/error.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using kelvarin::testing::TempDir;

namespace fs = std::filesystem;
using testing::TestDoc;

// Returns bare names in a sorted set, so two snapshots of a directory compare equal whatever order
// the file system lists them in. Subdirectories and dot files are included. directory_iterator
// throws when `dir` is missing or is a plain file, so callers that may have neither check first.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

// The test is for a prefix: rfind with start 0 can match at position 0 and nowhere else. A
// temporary such as ".seg-0123.kfs.77.123456.tmp" begins with a dot and is therefore not counted
// as a segment file.
std::set<std::string> segment_files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& name : files_in(dir)) {
    if (name.rfind("seg-", 0) == 0) out.insert(name);
  }
  return out;
}

// The stream is a temporary whose destructor closes the file at the end of the statement, so the
// text is written out before the caller opens the index. An existing file is replaced whole. The
// parent directory has to exist, hence the create_directories calls in some cases below.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both bodies hold "apple" and the document in kSecond does not. A search for "apple" thus gives 2
// hits before and after the second commit, while num_docs goes from 2 to 3, so the tests use
// num_docs to tell the two commits apart.
const std::vector<TestDoc> kFirst = {{"a", "alpha", "red apple"}, {"b", "beta", "green apple"}};
const std::vector<TestDoc> kSecond = {{"c", "gamma", "yellow banana"}};

// Creates an index in `dir` holding `docs`, committed with `metadata`.
void build_dir_index(const std::string& dir, const std::vector<TestDoc>& docs,
                     const std::string& metadata, size_t budget = 50'000'000) {
  // The ASSERT macros return from the function they stand in, so this helper has to return void,
  // and a failure here ends the helper but not the calling test. Index and writer are locals: when
  // it returns, the writer lock is free again and the caller can open a writer of its own.
  auto s = testing::make_test_schema();
  auto index = Index::create_in_dir(dir, s.schema);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  // Has to come before writer(), which refuses with kInvalidArgument while an analyzer named by
  // the schema is unregistered.
  testing::register_test_analyzers(*index);
  auto writer = index->writer(budget);
  ASSERT_TRUE(writer.ok()) << writer.error().to_string();
  ASSERT_TRUE(testing::add_docs(*writer, s, docs).ok());
  auto gen = writer->commit(metadata);
  ASSERT_TRUE(gen.ok()) << gen.error().to_string();
  // Generations count commits. The directory is freshly created, so its first commit must be
  // number 1, however many segments the budget cut the documents into.
  EXPECT_EQ(*gen, 1u);
}

TEST(DirectoryIndex, SurvivesCloseAndReopen) {
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  build_dir_index(dir, kFirst, "fingerprint-1");

  auto s = testing::make_test_schema();
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  // The schema is read back from the directory: open_in_dir is given nothing but the path. It is
  // compared with one built anew by make_test_schema.
  EXPECT_TRUE(index->schema() == s.schema);
  EXPECT_EQ(index->commit_metadata(), "fingerprint-1");
  EXPECT_EQ(index->generation(), 1u);
  auto reader = index->reader();
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->commit_metadata(), "fingerprint-1");

  // An in-memory index of the same documents supplies the expected ids, so the disk form is held
  // to the same answer and not just to a hit count. The search runs before the analyzers are
  // registered on the reopened index: this term query does without them, a writer does not.
  Index ram = testing::build_ram_index(s, kFirst);
  const Query q = Query::term(s.body, "apple");
  auto on_disk = testing::search_ids(reader->searcher(), q);
  EXPECT_EQ(on_disk, testing::search_ids(ram.reader()->searcher(), q));
  EXPECT_EQ(on_disk.size(), 2u);

  // A second commit adds to the first; both survive another reopen.
  testing::register_test_analyzers(*index);
  {
    // The inner block ends the writer's life, and with it the lock, before the directory is opened
    // again.
    auto writer = index->writer(50'000'000);
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    ASSERT_TRUE(testing::add_docs(*writer, s, kSecond).ok());
    ASSERT_TRUE(writer->commit("fingerprint-2").ok());
  }
  auto again = Index::open_in_dir(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->generation(), 2u);
  EXPECT_EQ(again->commit_metadata(), "fingerprint-2");
  EXPECT_EQ(again->reader()->searcher().num_docs(), 3u);
  // One segment from each commit. Two segments are too few for a merge, which takes ten of a
  // level, so both files stay.
  EXPECT_EQ(segment_files(dir).size(), 2u);

  // The earlier reader still sees its own commit; reload moves it on.
  EXPECT_EQ(reader->searcher().num_docs(), 2u);
  ASSERT_TRUE(reader->reload().ok());
  EXPECT_EQ(reader->searcher().num_docs(), 3u);
  EXPECT_EQ(reader->commit_metadata(), "fingerprint-2");
}

TEST(DirectoryIndex, EmptyCommitIsAValidIndex) {
  TempDir tmp;
  const std::string dir = (tmp / "empty");
  // With no documents the commit still writes its commit file, which is what makes the directory
  // an index. There is nothing to put in a segment, so no segment file may appear.
  build_dir_index(dir, {}, "");
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  EXPECT_EQ(index->reader()->searcher().num_docs(), 0u);
  EXPECT_TRUE(segment_files(dir).empty());
}

TEST(DirectoryIndex, OpeningErrors) {
  struct Case {
    std::string name;
    // Receives a path that does not exist yet. Doing nothing is therefore the "missing directory"
    // case, and a case that needs a directory either creates it or lets build_dir_index do so.
    std::function<void(const std::string& dir)> prepare;
    ErrorKind want;
  };
  const std::string commit = std::string(kCommitFileName);
  const std::vector<Case> cases = {
      {"missing directory", [](const std::string&) {}, ErrorKind::kIndexNotFound},
      {"empty directory", [](const std::string& d) { fs::create_directories(d); },
       ErrorKind::kIndexNotFound},
      {"stray file",
       [](const std::string& d) {
         fs::create_directories(d);
         write_text(d + "/notes.txt", "mine");
       },
       ErrorKind::kNotAnIndex},
      {"a file, not a directory", [](const std::string& d) { write_text(d, "x"); },
       ErrorKind::kNotAnIndex},
      {"format version 1 (no footer)",
       [&](const std::string& d) {
         build_dir_index(d, kFirst, "");
         // Replaces the commit file of a sound index by one that names the right format but
         // version 1. The answer must be kFormatVersion, not kCorrupt, although the text has no
         // footer: the version has to be recognised before the missing footer is held against the
         // file.
         write_text(
             d + "/" + commit,
             "{\"format\": \"kelvarin-fulltext\", \"format_version\": 1, \"generation\": 1}\n");
       },
       ErrorKind::kFormatVersion},
      {"commit file of something else",
       [&](const std::string& d) {
         fs::create_directories(d);
         // Parses as JSON but names another format, so the directory belongs to something else:
         // kNotAnIndex. The next case does not parse at all, which is reported as damage instead.
         write_text(d + "/" + commit, "{\"format\": \"other\"}");
       },
       ErrorKind::kNotAnIndex},
      {"unreadable commit file",
       [&](const std::string& d) {
         fs::create_directories(d);
         write_text(d + "/" + commit, "{ not json");
       },
       ErrorKind::kCorrupt},
      {"missing segment file",
       [&](const std::string& d) {
         build_dir_index(d, kFirst, "");
         for (const auto& f : segment_files(d))
           fs::remove(d + "/" + f);
       },
       ErrorKind::kCorrupt},
      {"truncated segment file",
       [&](const std::string& d) {
         build_dir_index(d, kFirst, "");
         // The commit file stays intact and still names the segment, so opening has to notice that
         // the file is now just 100 bytes long.
         for (const auto& f : segment_files(d))
           fs::resize_file(d + "/" + f, 100);
       },
       ErrorKind::kCorrupt},
      {"damaged segment file",
       [&](const std::string& d) {
         build_dir_index(d, kFirst, "");
         for (const auto& f : segment_files(d)) {
           std::string bytes = read_text(d + "/" + f);
           // Overwrites bytes 48, 55, 62 and so on to the end. The first 48 bytes and the file's
           // length stay as they were, so neither a missing file nor a short one gives the damage
           // away, unlike in the two cases before.
           for (size_t i = 48; i < bytes.size(); i += 7)
             bytes[i] = static_cast<char>(0xEE);
           write_text(d + "/" + f, bytes);
         }
       },
       ErrorKind::kCorrupt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = (tmp / "idx");
    c.prepare(dir);
    // Snapshot for the check that a refused open changes nothing. When the path is missing or is a
    // plain file there is nothing to list, and files_in would throw, so the set is empty.
    const auto before =
        fs::exists(dir) && fs::is_directory(dir) ? files_in(dir) : std::set<std::string>{};
    auto index = Index::open_in_dir(dir);
    ASSERT_FALSE(index.ok()) << c.name;
    EXPECT_EQ(error_kind(index.error()), c.want) << c.name << ": " << index.error().to_string();
    if (fs::is_directory(dir)) {
      EXPECT_EQ(files_in(dir), before) << c.name << ": touched";
    }
  }
}

TEST(DirectoryIndex, CreateRefusesANonEmptyDirectory) {
  TempDir tmp;
  write_text((tmp / "stray"), "x");
  auto s = testing::make_test_schema();
  // Uses the temporary directory itself, which already holds "stray". The refusal must come before
  // anything is written: afterwards neither a commit file nor a lock file may lie beside the
  // user's file.
  auto index = Index::create_in_dir(tmp.path(), s.schema);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(error_kind(index.error()), ErrorKind::kNotAnIndex);
  EXPECT_EQ(files_in(tmp.path()), (std::set<std::string>{"stray"}));
}

TEST(DirectoryIndex, InterruptedCommitLeavesThePreviousCommitReadable) {
  struct Case {
    std::string name;
    std::string failing_file_prefix;  // the commit fails before writing this file
  };
  const std::vector<Case> cases = {
      {"before the commit file", std::string(kCommitFileName)},
      {"before the segment file", "seg-"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = (tmp / "idx");
    build_dir_index(dir, kFirst, "first");
    // Taken before the failing commit, as the state that the collection at the end has to restore
    // exactly: the leftover segment gone, the referenced one still there.
    const auto committed_segments = segment_files(dir);
    auto s = testing::make_test_schema();
    {
      auto index = Index::open_in_dir(dir);
      ASSERT_TRUE(index.ok());
      testing::register_test_analyzers(*index);
      WriterOptions options;
      // The hook is called with a file's name before that file is written, and an error from it
      // makes the commit fail at that point. The prefix picks the moment: the commit file's name
      // stops the step that would publish the new generation, "seg-" stops the segment itself.
      options.before_file_write = [&](std::string_view name) -> Status {
        if (name.rfind(c.failing_file_prefix, 0) == 0) return Error("injected failure");
        return ok_status();
      };
      auto writer = index->writer(50'000'000, options);
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(testing::add_docs(*writer, s, kSecond).ok());
      auto gen = writer->commit("second");
      ASSERT_FALSE(gen.ok()) << c.name;
      // The injected error reaches the caller of commit with its own message, not replaced by a
      // general one.
      EXPECT_EQ(gen.error().message(), "injected failure");
      // This handle still serves the previous commit.
      EXPECT_EQ(index->generation(), 1u);
    }
    auto reopened = Index::open_in_dir(dir);
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().to_string();
    EXPECT_EQ(reopened->commit_metadata(), "first") << c.name;
    auto hits = testing::search_ids(reopened->reader()->searcher(), Query::term(s.body, "apple"));
    EXPECT_EQ(hits.size(), 2u) << c.name;
    // This is the check that would catch a leak of the second commit: its document has no "apple",
    // so the hit count above would stay 2, but num_docs would be 3.
    EXPECT_EQ(reopened->reader()->searcher().num_docs(), 2u) << c.name;

    // Files of the failed commit are removed by the next writer's collection.
    testing::register_test_analyzers(*reopened);
    // Can be opened because the failed writer went out of scope with the block above and released
    // the lock.
    auto writer = reopened->writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    Status gc = writer->garbage_collect_files();
    ASSERT_TRUE(gc.ok()) << gc.error().to_string();
    EXPECT_EQ(segment_files(dir), committed_segments) << c.name;
  }
}

TEST(DirectoryIndex, UnreferencedFilesAreRemovedAndOthersKept) {
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  build_dir_index(dir, kFirst, "");
  // Must be read before the orphan is planted, since the orphan's name starts with "seg-" too and
  // would be counted as referenced.
  const auto referenced = segment_files(dir);
  // Left by a crash: a segment no commit names, and temporaries of the atomic writer.
  write_text(dir + "/seg-00000000000000000000000000000000.kfs", "orphan");
  // A temporary's name is a dot, the final file name, a process id, a further number and ".tmp".
  // The next line plants one for the commit file.
  write_text(dir + "/.seg-0123.kfs.77.123456.tmp", "partial");
  write_text(dir + "/." + std::string(kCommitFileName) + ".77.123456.tmp", "partial");
  write_text(dir + "/unrelated.txt", "kept");

  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  auto writer = index->writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->garbage_collect_files().ok());
  // The whole directory is compared, so a file removed by mistake shows as well as one left
  // behind. The lock file belongs to the set because opening a writer creates it, and
  // unrelated.txt because the engine does not know the name.
  std::set<std::string> want = referenced;
  want.insert(std::string(kCommitFileName));
  want.insert(std::string(kWriterLockFileName));
  want.insert("unrelated.txt");
  EXPECT_EQ(files_in(dir), want);
}

TEST(DirectoryIndex, BudgetWritesSegmentsThatTheCommitReferences) {
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  std::vector<TestDoc> docs;
  for (int i = 0; i < 30; ++i) {
    docs.push_back(
        {"d" + std::to_string(i), "title", "some body text number " + std::to_string(i)});
  }
  // A budget this small makes the writer cut several segments inside a single commit. The helper
  // still expects generation 1, as cutting a segment is not a commit.
  build_dir_index(dir, docs, "", /*budget=*/2000);
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  Searcher searcher = index->reader()->searcher();
  EXPECT_GT(searcher.num_segments(), 1u);
  // Equal counts mean that each segment file in the directory belongs to the commit and none was
  // left over from the cutting.
  EXPECT_EQ(segment_files(dir).size(), searcher.num_segments());
  EXPECT_EQ(searcher.num_docs(), 30u);
  auto s = testing::make_test_schema();
  // Each body contains the word "body", so the count reaches 30 only if the search covers all of
  // the segments.
  EXPECT_EQ(*searcher.count(Query::term(s.body, "body")), 30u);
}

TEST(DirectoryIndex, OneWriterAtATime) {
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  build_dir_index(dir, kFirst, "");
  // Two handles on one directory, both open before any writer exists: opening for reading takes no
  // lock, and the refusals below come from writer() alone.
  auto a = Index::open_in_dir(dir);
  auto b = Index::open_in_dir(dir);
  ASSERT_TRUE(a.ok() && b.ok());
  testing::register_test_analyzers(*a);
  testing::register_test_analyzers(*b);
  {
    auto first = a->writer(1 << 20);
    ASSERT_TRUE(first.ok());
    auto same_handle = a->writer(1 << 20);
    ASSERT_FALSE(same_handle.ok());
    EXPECT_EQ(error_kind(same_handle.error()), ErrorKind::kLockFailed);
    auto other_handle = b->writer(1 << 20);
    ASSERT_FALSE(other_handle.ok());
    EXPECT_EQ(error_kind(other_handle.error()), ErrorKind::kLockFailed);
  }
  // The handle that was refused a moment ago now succeeds, since `first` died with the block. A
  // refused attempt therefore leaves nothing behind that blocks a later one.
  EXPECT_TRUE(b->writer(1 << 20).ok());

  // In memory the same holds within the process.
  auto s = testing::make_test_schema();
  Index ram = Index::create_in_ram(s.schema);
  testing::register_test_analyzers(ram);
  auto w1 = ram.writer(1 << 20);
  ASSERT_TRUE(w1.ok());
  // w1 is still alive here, and a memory index has no lock file, so the index itself has to keep
  // count of its writer.
  auto w2 = ram.writer(1 << 20);
  ASSERT_FALSE(w2.ok());
  EXPECT_EQ(error_kind(w2.error()), ErrorKind::kLockFailed);
}

TEST(Writer, RefusesMissingAnalyzersAndStopsAfterAFailedAdd) {
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);
  auto refused = index.writer(1 << 20);  // "default" is not registered
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_kind(refused.error()), ErrorKind::kInvalidArgument);

  testing::register_test_analyzers(index);
  // Succeeds after the refusal above, which shows that a refused writer does not keep the lock.
  auto writer = index.writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  Document bad;
  bad.add_text(Field{99}, "x");
  Status added = writer->add_document(bad);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(error_kind(added.error()), ErrorKind::kInvalidArgument);
  // After a failed add the writer refuses to commit, so a batch with a hole in it cannot become
  // visible. The generation stays 0, the value of an index without a commit.
  EXPECT_FALSE(writer->commit().ok());
  EXPECT_EQ(index.generation(), 0u);
}

TEST(Errors, KindSurvivesAddedContext) {
  struct Case {
    ErrorKind kind;
    ErrorCode code;
  };
  const Case cases[] = {
      {ErrorKind::kFileAlreadyExists, ErrorCode::kAlreadyExists},
      {ErrorKind::kLockFailed, ErrorCode::kLocked},
      {ErrorKind::kCorrupt, ErrorCode::kCorrupt},
      {ErrorKind::kFormatVersion, ErrorCode::kFormatVersion},
      {ErrorKind::kNotAnIndex, ErrorCode::kNotAnIndex},
      {ErrorKind::kIndexNotFound, ErrorCode::kNotFound},
      {ErrorKind::kInvalidArgument, ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    Error e = make_error(c.kind, "inner");
    // Changes `e` in place by adding an outer description. Kind and code must come through,
    // because callers decide by the kind after several layers have added their context. os_error
    // stays 0, as no system call was involved.
    e.context("outer");
    EXPECT_EQ(error_kind(e), c.kind) << error_kind_name(c.kind);
    EXPECT_EQ(e.code(), c.code) << error_kind_name(c.kind);
    EXPECT_EQ(e.os_error(), 0) << error_kind_name(c.kind);
  }
  // kOther is the answer for an error that was given no kind and also for one made with kOther, so
  // it does not tell the two apart.
  EXPECT_EQ(error_kind(Error("plain")), ErrorKind::kOther);
  EXPECT_EQ(error_kind(make_error(ErrorKind::kOther, "other")), ErrorKind::kOther);
}

TEST(Errors, SystemCallErrorsAreNeverKinds) {
  // Each number is the one that once stood for the kind; from a system call it means no kind,
  // whatever code it maps to.
  const int numbers[] = {EEXIST, ENOLCK, EBADMSG, EPROTONOSUPPORT, ENOTEMPTY, ENOENT, EINVAL};
  for (int errnum : numbers) {
    // Covers the three ways an errno gets into an Error: bare, with a description and added
    // context, and with a message of its own. None may be taken for one of the engine's kinds.
    const Error plain = Error::from_errno(errnum);
    const Error described = Error::from_errno(errnum, "opening x").context("outer");
    const Error own_message = Error("own words", errnum);
    for (const Error* e : {&plain, &described, &own_message}) {
      EXPECT_EQ(error_kind(*e), ErrorKind::kOther)
          << e->to_string() << ": " << error_kind_name(error_kind(*e));
    }
  }
}

TEST(Errors, StrayErrorsInsideTheWriterAreNotKinds) {
  struct Case {
    std::string name;
    std::string failing_file_prefix;
    // The first and third case fail at the same file and differ in the error alone: EEXIST from
    // the system gives kOther, the engine's own collision gives kFileAlreadyExists. So the kind
    // comes from where the error was made, not from the step that met it.
    Error injected;
    ErrorKind want;
  };
  const std::vector<Case> cases = {
      {"EEXIST while writing a segment", "seg-", Error::from_errno(EEXIST, "creating seg"),
       ErrorKind::kOther},
      {"ENOENT while writing the commit file", std::string(kCommitFileName),
       Error::from_errno(ENOENT, "opening parent"), ErrorKind::kOther},
      {"the engine's own collision", "seg-",
       make_error(ErrorKind::kFileAlreadyExists, "index file seg already exists"),
       ErrorKind::kFileAlreadyExists},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = (tmp / "idx");
    build_dir_index(dir, kFirst, "first");
    auto index = Index::open_in_dir(dir);
    ASSERT_TRUE(index.ok());
    testing::register_test_analyzers(*index);
    WriterOptions options;
    options.before_file_write = [&](std::string_view name) -> Status {
      if (name.rfind(c.failing_file_prefix, 0) == 0) return c.injected;
      return ok_status();
    };
    auto writer = index->writer(50'000'000, options);
    ASSERT_TRUE(writer.ok());
    auto s = testing::make_test_schema();
    ASSERT_TRUE(testing::add_docs(*writer, s, kSecond).ok());
    auto gen = writer->commit("second");
    ASSERT_FALSE(gen.ok()) << c.name;
    EXPECT_EQ(error_kind(gen.error()), c.want)
        << c.name << ": " << error_kind_name(error_kind(gen.error()));
  }
}

TEST(Errors, MissingDirectoryUnderAnOpenIndexIsNotIndexNotFound) {
  // The lock file cannot be created once the directory is gone: the system's ENOENT, not the
  // engine's "no index in the directory".
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  build_dir_index(dir, kFirst, "");
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  // The handle opened above stays usable as an object; what fails is the next step that needs the
  // directory, creating the lock file.
  fs::remove_all(dir);
  auto writer = index->writer(1 << 20);
  ASSERT_FALSE(writer.ok());
  // The code is kNotFound both here and for kIndexNotFound, so a caller that looked at the code
  // alone would mix up the two. The kind is what separates them.
  EXPECT_EQ(writer.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(error_kind(writer.error()), ErrorKind::kOther) << writer.error().to_string();
}

// A process id no process has: a child that has exited and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffers inherited from
  // the test process, which would otherwise print output twice.
  if (pid == 0) ::_exit(0);
  // The wait is needed for the id to count as dead: a child that has exited but was not waited for
  // remains as a zombie, and its id still exists.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(InterruptedCreation, OnlyTheEnginesTemporariesAreIgnored) {
  const std::string dead =
      fmt::format(".{}.{}.1700000000000000000.tmp", kCommitFileName, dead_pid());
  // The test's own process id, which is certain to be alive throughout. Apart from the id the name
  // is built just like `dead`, so the id alone makes the difference.
  const std::string live =
      fmt::format(".{}.{}.1700000000000000000.tmp", kCommitFileName, ::getpid());
  const std::string dead_segment = fmt::format(".seg-0a1b.kfs.{}.17.tmp", dead_pid());
  struct Case {
    std::string name;
    std::vector<std::string> files;
    ErrorKind open_gives;
    // A dead writer's temporary disappears on opening even when a stray file makes the answer
    // kNotAnIndex. The name with "x" in place of the process id is not one the engine makes, so it
    // is kept and, like notes.txt, also prevents a creation.
    std::set<std::string> left;  // after opening
    bool creates;
  };
  const std::vector<Case> cases = {
      {"a dead writer's commit temporary", {dead}, ErrorKind::kIndexNotFound, {}, true},
      {"a dead writer's segment temporary", {dead_segment}, ErrorKind::kIndexNotFound, {}, true},
      // A creation at work in a live process is not disturbed.
      {"a live writer's temporary", {live}, ErrorKind::kIndexNotFound, {live}, true},
      {"a stray file beside it", {dead, "notes.txt"}, ErrorKind::kNotAnIndex, {"notes.txt"}, false},
      {"a name that only looks alike",
       {".fulltext.commit.x.1.tmp"},
       ErrorKind::kNotAnIndex,
       {".fulltext.commit.x.1.tmp"},
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / "idx";
    fs::create_directories(dir);
    for (const auto& f : c.files)
      write_text(dir + "/" + f, "partial");
    auto opened = Index::open_in_dir(dir);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(error_kind(opened.error()), c.open_gives)
        << c.name << ": " << opened.error().to_string();
    EXPECT_EQ(files_in(dir), c.left) << c.name;
    auto s = testing::make_test_schema();
    // Runs on what opening left behind. In the live case the temporary is still there, and the
    // creation must succeed beside it.
    auto created = Index::create_in_dir(dir, s.schema);
    ASSERT_EQ(created.ok(), c.creates) << c.name;
    if (c.creates) {
      // A created index can be opened at once, before a writer has ever committed to it.
      EXPECT_TRUE(Index::open_in_dir(dir).ok()) << c.name;
    } else {
      EXPECT_EQ(error_kind(created.error()), ErrorKind::kNotAnIndex) << c.name;
    }
  }
}

TEST(CommitResult, FailingRemovalOfOldFilesLeavesTheCommitStanding) {
  TempDir tmp;
  const std::string dir = (tmp / "idx");
  build_dir_index(dir, kFirst, "first");
  // A directory under a segment file's name: removing it fails (EISDIR), writing commits does not.
  const std::string blocker = dir + "/seg-0123456789abcdef0123456789abcdef.kfs";
  fs::create_directories(blocker);
  auto s = testing::make_test_schema();
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  auto writer = index->writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  // An explicit collection hands the failure straight to its caller, with the path that could not
  // be removed. The commit below meets the same obstacle but reports it differently.
  Status collected = writer->garbage_collect_files();
  ASSERT_FALSE(collected.ok());
  EXPECT_NE(collected.error().to_string().find(blocker), std::string::npos);

  ASSERT_TRUE(testing::add_docs(*writer, s, kSecond).ok());
  auto gen = writer->commit("second");
  // The commit succeeds although its cleaning fails: the new generation is already in place, and
  // an error would tell the caller that the documents were not stored. The failure is kept in
  // cleanup_warning instead.
  ASSERT_TRUE(gen.ok()) << gen.error().to_string();
  EXPECT_EQ(*gen, 2u);
  ASSERT_TRUE(writer->cleanup_warning().has_value());
  EXPECT_EQ(writer->cleanup_warning()->message(),
            "the full-text index committed generation 2, but removing the files of older commits "
            "failed");
  EXPECT_NE(writer->cleanup_warning()->to_string().find(blocker), std::string::npos);

  // Opened while the writer is still alive, since reading takes no lock. It finds both commits: 2
  // documents of the first and 1 of the second.
  auto reopened = Index::open_in_dir(dir);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->generation(), 2u);
  EXPECT_EQ(reopened->commit_metadata(), "second");
  EXPECT_EQ(reopened->reader()->searcher().num_docs(), 3u);

  // Once the obstacle is gone, the next commit clears the warning.
  fs::remove(blocker);
  // Nothing was added since the last commit, yet the commit is accepted and cleans again, and the
  // warning reflects that latest attempt.
  ASSERT_TRUE(writer->commit("third").ok());
  EXPECT_FALSE(writer->cleanup_warning().has_value());
}

TEST(DirectoryIndex, UnfinishedWritesAreNoticed) {
  struct Case {
    std::string name;
    std::string leftover;  // empty: none
    bool unfinished;
  };
  const std::vector<Case> cases = {
      {"clean", "", false},
      {"a segment no commit names", "seg-00000000000000000000000000000000.kfs", true},
      {"a temporary of a segment", ".seg-0a.kfs.77.123.tmp", true},
      {"a temporary of the commit file", ".fulltext.commit.77.123.tmp", true},
      {"someone else's file", "notes.txt", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = (tmp / "idx");
    build_dir_index(dir, kFirst, "");
    if (!c.leftover.empty()) write_text(dir + "/" + c.leftover, "x");
    auto index = Index::open_in_dir(dir);
    ASSERT_TRUE(index.ok()) << c.name;
    // The answer depends on names alone, as each leftover holds just "x". Unlike in a directory
    // without a commit, leftovers do not stop the opening here, and verify passes because it is
    // concerned with what the commit refers to.
    EXPECT_EQ(index->found_unfinished_writes(), c.unfinished) << c.name;
    EXPECT_TRUE(index->verify().ok()) << c.name;
  }
  auto s = testing::make_test_schema();
  // A memory index has no directory in which a write could be left unfinished.
  EXPECT_FALSE(Index::create_in_ram(s.schema).found_unfinished_writes());
}

}  // namespace
}  // namespace kelvarin::fulltext
