// Shared pieces of the lexical channel tests: small documents, in-memory lexical indexes, and a
// temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/lexical.hpp"

namespace kelvarin::index::testing {

inline model::LexicalDocument lexical_doc(std::string id, std::string content,
                                          std::string semantic_tags = {},
                                          std::string headings = {}) {
  model::LexicalDocument d;
  d.doc_id = std::move(id);
  d.content = content;
  d.subword_content = std::move(content);
  d.semantic_tags = std::move(semantic_tags);
  d.headings = std::move(headings);
  return d;
}

inline model::LexicalIndex ram_lexical(std::vector<model::LexicalDocument> docs) {
  auto built = model::build_lexical_index_from_documents(std::move(docs), std::nullopt);
  EXPECT_TRUE(built.ok()) << built.error().to_string();
  return std::move(built).value();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelvarin-lexical-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace kelvarin::index::testing
