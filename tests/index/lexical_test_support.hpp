// Shared pieces of the lexical channel tests: small documents and in-memory lexical indexes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/model/lexical.hpp"

namespace kelvarin::index::testing {

// The same text goes into both content fields. It is copied into the first and moved into the
// second; in the other order the first would receive a moved-from string.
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
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. The error text
  // is read only if the build failed.
  EXPECT_TRUE(built.ok()) << built.error().to_string();
  return std::move(built).value();
}

}  // namespace kelvarin::index::testing
