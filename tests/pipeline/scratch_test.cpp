/*
 * Builds a query snapshot from the same three documents twice, with conservative_claims off and
 * then on, and prints the resulting documents as JSON for a reader to compare; only the build's
 * success is asserted.
 */
#include <gtest/gtest.h>
#include <iostream>
#include "pipeline/build.hpp"
namespace kelvarin::pipeline::build {
TEST(Scratch, Print) {
  std::vector<source::SourceDocument> docs(3);
  docs[0].doc_id = "turn:1"; docs[0].source = "chat/1"; docs[0].content = "I attended my cousin's wedding."; docs[0].timestamp = "2024-05-04"; docs[0].filters = {{"turn_id","t1"}};
  docs[1].doc_id = "turn:2"; docs[1].source = "chat/2"; docs[1].content = "I bought a new bike yesterday."; docs[1].timestamp = "2024-05-05"; docs[1].filters = {{"turn_id","t2"}};
  // The third document has a heading but no timestamp or filters; its date stands only in the
  // text.
  docs[2].doc_id = "turn:3"; docs[2].source = "chat/3"; docs[2].content = "# Weekly\nStandup moved to 2024-03-05; release notes drafted."; docs[2].headings = {"Weekly"};
  for (bool cons : {false, true}) {
    config::PipelineOptions o; o.conservative_claims = cons;
    auto idx = build_query_snapshot(docs, o);
    ASSERT_TRUE(idx.ok()) << idx.error().message();
    for (auto& id : idx->doc_u32_to_id) std::cout << idx->docs.at(id).to_json_pretty() << "\n";
  }
}
}
