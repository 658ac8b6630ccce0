// scripts/check-layers run on small planted trees: each case writes a tree and a layer table and
// checks the exit status and the lines the script names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin {
namespace {

namespace fs = std::filesystem;
namespace child_process = common::child_process;

// Each row gives a layer number, a group name, its path patterns and sometimes a list of the only
// groups it may include. Text and engine share layer 3, so an include between them is no climb and
// just the engine's "only" list can forbid it. That list also bars engine from records, although
// records sits in a lower layer. The tests quote these numbers and names in their expected
// reports.
constexpr const char* kTable = R"(# test table
1  common  src/common/            only: common
2  records src/source.*
3  text    src/text/ src/text/special.*
3  engine  src/engine/            only: common engine
4  index   src/index/
)";

struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // path, content
};

struct Outcome {
  // Stays at -1 when the script couldn't be run to its end. The tests expect 0, 1 or 2, so such a
  // run can't pass for a result.
  int status = -1;
  std::string err;
};

// Writes the tree and the table into a fresh folder, runs the script on it and returns its exit
// status and error output. The folder belongs to this call, so the cases can't see each other's
// files.
Outcome run_check(const Tree& tree, const char* table = kTable) {
  testing::TempDir dir("layers");
  for (const auto& [path, content] : tree.files) {
    fs::create_directories((dir.path() / path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, well
    // before the script reads the file.
    std::ofstream(dir.path() / path) << content;
  }
  fs::create_directories(dir.path() / "scripts");
  std::ofstream(dir.path() / "scripts" / "layers.txt") << table;

  child_process::SpawnOptions options;
  // Runs the script from the source tree, not a copy; --root points it at the planted folder,
  // where it finds the table under scripts/.
  options.argv = {"/usr/bin/python3", KELVARIN_TESTS_DIR "/../scripts/check-layers", "--root",
                  dir.path().string()};
  options.stdin_mode = child_process::Stdio::kNull;
  auto child = child_process::Child::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().message();
  // The fatal ASSERT macros work only in functions that return void, so a failed expectation is
  // followed by an explicit return here and after the exchange below.
  if (!child.ok()) return {};
  // The deadline of 60 seconds keeps a hanging script from blocking the whole test run.
  auto exchange = child_process::communicate(
      *child, "", std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(exchange.ok() && exchange->status.has_value());
  if (!exchange.ok() || !exchange->status) return {};
  return {exchange->status->code, exchange->err};
}

// A small clean tree every case starts from.
Tree base_tree() {
  // The includes here all point to the same layer or a lower one. The index module includes engine
  // on purpose: an "only" list limits what engine may include, not who may include engine.
  return {{
      {"src/common/error.hpp", "#pragma once\n"},
      {"src/common/files.hpp", "#pragma once\n#include \"common/error.hpp\"\n"},
      {"src/source.hpp", "#pragma once\n#include \"common/error.hpp\"\n"},
      {"src/source.cpp", "#include \"source.hpp\"\n"},
      {"src/text/words.hpp", "#pragma once\n#include \"source.hpp\"\n"},
      {"src/text/words.cpp", "#include \"text/words.hpp\"\n#include \"common/files.hpp\"\n"},
      {"src/engine/engine.hpp", "#pragma once\n#include \"common/error.hpp\"\n"},
      {"src/index/model.hpp", "#pragma once\n#include \"text/words.hpp\"\n"},
      {"src/index/model.cpp", "#include \"index/model.hpp\"\n#include \"engine/engine.hpp\"\n"},
  }};
}

// Takes the tree by value and returns the changed copy, so calls can be nested or chained. A known
// path gets its content replaced and a new one is added, so a path never appears twice.
Tree with(Tree tree, std::string path, std::string content) {
  for (auto& [p, c] : tree.files) {
    if (p == path) {
      c = std::move(content);
      return tree;
    }
  }
  tree.files.emplace_back(std::move(path), std::move(content));
  return tree;
}

TEST(CheckLayersTest, CleanTreePasses) {
  // The other cases change this tree in one respect and blame the report on that change, which
  // holds only if the unchanged tree gives no report at all.
  const Outcome outcome = run_check(base_tree());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

TEST(CheckLayersTest, RefusesWhatBreaksTheLayers) {
  struct Case {
    const char* name;
    Tree tree;
    const char* expected;  // a line the report must hold
  };
  const Case cases[] = {
      {"include of a higher layer",
       with(base_tree(), "src/text/words.cpp",
            "#include \"text/words.hpp\"\n\n#include \"index/model.hpp\"\n"),
       "src/text/words.cpp:3: includes index/model.hpp of layer 4 (index) from layer 3 (text)"},
      {"lowest layer reaching up",
       with(base_tree(), "src/common/files.hpp", "#pragma once\n#include \"source.hpp\"\n"),
       "src/common/files.hpp:2: includes source.hpp of layer 2 (records) from layer 1 (common)"},
      {"include across an only rule, same layer",
       with(base_tree(), "src/engine/engine.cpp", "#include \"text/words.hpp\"\n"),
       "src/engine/engine.cpp:1: includes text/words.hpp (text); engine may include only common, "
       "engine"},
      {"include across an only rule, lower layer",
       with(base_tree(), "src/engine/engine.cpp", "#include \"source.hpp\"\n"),
       "src/engine/engine.cpp:1: includes source.hpp (records); engine may include only"},
      {"two modules of one layer include each other",
       with(base_tree(), "src/text/other.hpp", "#pragma once\n#include \"text/words.hpp\"\n"),
       ""},  // replaced below: needs words.cpp to include other.hpp as well
      {"file outside the table",
       with(base_tree(), "src/stray.hpp", "#pragma once\n"),
       "src/stray.hpp: no row of the layer table covers this file"},
      {"include of a missing file",
       with(base_tree(), "src/source.cpp", "#include \"source.hpp\"\n#include \"gone.hpp\"\n"),
       "src/source.cpp:2: includes gone.hpp, which is no file of src/"},
  };
  for (const Case& c : cases) {
    Tree tree = c.tree;
    std::string expected = c.expected;
    // An empty string is found in any text, so it must not reach the check below; here it marks
    // the case that needs a second changed file.
    if (expected.empty()) {
      tree = with(std::move(tree), "src/text/words.cpp",
                  "#include \"text/words.hpp\"\n#include \"text/other.hpp\"\n");
      // A header and a source file with the same stem count as one module. No header includes
      // itself in a circle here: other.hpp includes words.hpp, and the loop closes only through
      // words.cpp.
      expected =
          "modules include each other: src/text/other.hpp:2 (src/text/other -> src/text/words); "
          "src/text/words.cpp:2 (src/text/words -> src/text/other)";
    }
    const Outcome outcome = run_check(tree);
    EXPECT_EQ(outcome.status, 1) << c.name << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(expected), std::string::npos)
        << c.name << "\nexpected: " << expected << "\ngot: " << outcome.err;
  }
}

TEST(CheckLayersTest, LongerLoopsAreFound) {
  // The loop runs from a to b to c and back to a. The header c.hpp includes nothing, and only
  // c.cpp leads back, so the script has to join both files of a module to find it. The report
  // names the file and line of each step.
  Tree tree = with(base_tree(), "src/text/a.hpp", "#pragma once\n#include \"text/b.hpp\"\n");
  tree = with(std::move(tree), "src/text/b.hpp", "#pragma once\n#include \"text/c.hpp\"\n");
  tree = with(std::move(tree), "src/text/c.hpp", "#pragma once\n");
  tree = with(std::move(tree), "src/text/c.cpp", "#include \"text/a.hpp\"\n");
  const Outcome outcome = run_check(tree);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("modules include each other: src/text/a.hpp:2 (src/text/a -> "
                             "src/text/b); src/text/b.hpp:2 (src/text/b -> src/text/c); "
                             "src/text/c.cpp:1 (src/text/c -> src/text/a)"),
            std::string::npos)
      << outcome.err;
}

TEST(CheckLayersTest, FileRowRefinesItsFolder) {
  // The longest pattern wins: text/special sits in layer 1, so the records layer may include it
  // although the rest of the text folder is above records.
  const char* table =
      "1 common  src/common/  only: common\n"
      "1 shared  src/text/special.*\n"
      "2 records src/source.*\n"
      "3 text    src/text/\n";
  // Written out in full because the shorter table has no rows for engine and index, so the usual
  // tree would fail with files that no row covers.
  const Tree tree{{
      {"src/common/error.hpp", "#pragma once\n"},
      {"src/text/special.hpp", "#pragma once\n"},
      {"src/source.hpp", "#pragma once\n#include \"common/error.hpp\"\n"},
      {"src/source.cpp", "#include \"source.hpp\"\n#include \"text/special.hpp\"\n"},
      {"src/text/words.hpp", "#pragma once\n#include \"source.hpp\"\n"},
  }};
  // If the folder row won, special.hpp would be in layer 3, and the include from source.cpp in
  // layer 2 would be refused with status 1.
  const Outcome outcome = run_check(tree, table);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST(CheckLayersTest, UnusableTable) {
  // The row has a layer and a group but no path. Status 2 sets a table that can't be read apart
  // from status 1, which reports broken rules in the tree.
  const Outcome outcome = run_check(base_tree(), "1 common\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("expected 'LAYER GROUP PATH...'"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace kelvarin
