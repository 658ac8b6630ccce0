// Workspace pages as source documents for the store, after the configured ignore-path filter.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/source.hpp"
#include "workspace/adapters/markdown.hpp"
#include "workspace/graph/graph.hpp"

namespace kelvarin::workspace::adapters {

// Drops every page whose lower-cased rel_path contains an entry of `ignore_paths` (after
// workspace::config::normalize_list) anywhere, and every tier-0 record whose source is no longer a
// page. The page, chunk and entity graphs and the maps keep describing the dropped pages.
workspace::graph::Graph apply_ignore_paths(workspace::graph::Graph graph,
                                           const std::vector<std::string>& ignore_paths);

// One document per page, in page order: doc_id and source the rel_path, concept the file stem as
// written, links the rel_paths of linked pages, timestamp, length, author and the "supersedes_id"
// filter from the page's tier-0 record (without a record: no timestamp or author, the content's
// byte length, no filters).
std::vector<records::source::SourceDocument> graph_to_source_documents(
    const workspace::graph::Graph& graph);
// The same, the pages' texts and headings moved into the documents.
std::vector<records::source::SourceDocument> graph_to_source_documents(
    workspace::graph::Graph&& graph);

// The documents of a walk's shared pages less those under an entry of `ignore_paths`: the
// documents graph_to_source_documents(apply_ignore_paths(Graph::pages_of(corpus), ignore_paths))
// gives for the same walk's corpus, made in one pass, each page's text copied once.
std::vector<records::source::SourceDocument> shared_pages_to_source_documents(
    std::span<const markdown::SharedPage> pages, const std::vector<std::string>& ignore_paths);

using SharedDocument = std::shared_ptr<const records::source::SourceDocument>;

// The documents of successive walks' shared pages, kept from one walk to the next: a page that is
// the same object as in the last walk, and whose links resolve to the same pages, keeps its
// document object; only the others are made again. One caller at a time.
class PageDocuments {
 public:
  // What shared_pages_to_source_documents(pages, ignore_paths) gives, the documents shared.
  std::vector<SharedDocument> documents_of(std::span<const markdown::SharedPage> pages,
                                           const std::vector<std::string>& ignore_paths);
  // How many documents the last call made (the others were kept).
  std::size_t last_made() const { return last_made_; }

 private:
  struct Made {
    markdown::SharedPage page;  // held so that no other page takes its address meanwhile
    SharedDocument document;
  };
  std::unordered_map<const markdown::WalkedPage*, Made> made_;
  std::size_t last_made_ = 0;
};

}  // namespace kelvarin::workspace::adapters
