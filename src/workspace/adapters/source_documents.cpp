/*
 * Turns pages and their metadata records into source documents, from a graph or from a walk's
 * shared pages. Both ways first map every concept key to a page path and then resolve each page's
 * links through that map, so a link to a concept with no page is dropped. For graphs, ignored
 * paths are removed by a separate call beforehand; for shared pages, the conversion does it.
 * PageDocuments also keeps the documents of its last call and hands one out again while its page
 * object and resolved links stay the same.
 */
#include "workspace/adapters/source_documents.hpp"

#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/unicode.hpp"
#include "workspace/config.hpp"

namespace kelvarin::workspace::adapters {

namespace {

// Whether a page of this rel_path lies under one of the (normalised) fragments.
bool ignored_path(std::string_view rel_path, const std::vector<std::string>& fragments) {
  if (fragments.empty()) return false;
  // Only the path is lower-cased here, so a fragment with capitals would never match. The match is
  // a plain substring: "draft" also hits "Notes/MyDrafts.md", and an empty fragment would hit
  // every path.
  const std::string lowered = common::unicode::to_lower(rel_path);
  for (const std::string& fragment : fragments) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

workspace::graph::Graph apply_ignore_paths(workspace::graph::Graph graph,
                                           const std::vector<std::string>& ignore_paths) {
  if (ignore_paths.empty()) return graph;
  const std::vector<std::string> fragments = workspace::config::normalize_list(ignore_paths);

  std::vector<workspace::graph::Page> kept;
  kept.reserve(graph.pages.size());
  for (workspace::graph::Page& page : graph.pages) {
    if (!ignored_path(page.rel_path, fragments)) kept.push_back(std::move(page));
  }
  graph.pages = std::move(kept);

  // The views point into the strings of graph.pages, so the set is built after the kept pages have
  // moved into place, and the pages must not change while it is in use.
  std::set<std::string_view> paths;
  for (const workspace::graph::Page& page : graph.pages)
    paths.insert(page.rel_path);
  std::vector<workspace::graph::Tier0Record> records;
  records.reserve(graph.tier0_records.size());
  for (workspace::graph::Tier0Record& record : graph.tier0_records) {
    // Drops each record whose source names no kept page, so no record outlives its page.
    if (paths.contains(record.source)) records.push_back(std::move(record));
  }
  graph.tier0_records = std::move(records);
  return graph;
}

namespace {

using ConceptPaths = std::map<std::string_view, std::string_view>;

// The document of one page (a graph's or a walk's: they name their fields alike), with its tier-0
// record when it has one; a page given as an rvalue gives up its text and headings to it.
template <typename PageRef>
records::source::SourceDocument page_document(PageRef&& page,
                                              const workspace::graph::Tier0Record* record,
                                              const ConceptPaths& concept_path) {
  // A forwarding reference deduces a reference type for an lvalue and a plain type for an rvalue,
  // which tells whether the page may be emptied.
  constexpr bool kTake = !std::is_lvalue_reference_v<PageRef>;
  records::source::SourceDocument d;
  // Copied even from a page that may be emptied: the views in concept_path point into rel_path and
  // concept_, and later pages still resolve their links through them.
  d.doc_id = page.rel_path;
  d.source = page.rel_path;
  // Must be read before the content is moved away. It stands only for a page without a record;
  // otherwise the record's length replaces it below.
  d.doc_length = page.content.size();
  if constexpr (kTake) {
    d.content = std::move(page.content);
    d.headings = std::move(page.headings);
  } else {
    d.content = page.content;
    d.headings = page.headings;
  }
  d.concept_ = page.raw_concept;
  // Resolved paths follow the order of page.links, not of the paths themselves. links_resolve_to
  // compares in this same order, so the two loops must change together.
  for (const std::string& link : page.links) {
    auto it = concept_path.find(link);
    if (it != concept_path.end()) d.links.emplace_back(it->second);
  }
  if (record != nullptr) {
    d.timestamp = record->timestamp;
    d.doc_length = record->doc_length;
    d.author_agent = record->author_agent;
    // Of the record's metadata, only this key reaches the document's filters.
    auto supersedes = record->metadata.find("supersedes_id");
    if (supersedes != record->metadata.end())
      d.filters.emplace("supersedes_id", supersedes->second);
  }
  return d;
}

// The documents of `graph`'s pages; a graph given as an rvalue gives up its pages' texts and
// headings to them instead of having them copied.
template <typename GraphRef>
std::vector<records::source::SourceDocument> documents_of(GraphRef&& graph) {
  constexpr bool kTake = !std::is_lvalue_reference_v<GraphRef>;
  std::map<std::string_view, const workspace::graph::Tier0Record*> records;
  for (const workspace::graph::Tier0Record& record : graph.tier0_records)
    records[record.source] = &record;
  // Filled for all pages before the first document is made, because a page may link to one that
  // comes after it.
  ConceptPaths concept_path;
  for (const workspace::graph::Page& page : graph.pages)
    concept_path[page.concept_] = page.rel_path;

  std::vector<records::source::SourceDocument> documents;
  documents.reserve(graph.pages.size());
  for (auto& page : graph.pages) {
    auto record = records.find(page.rel_path);
    const workspace::graph::Tier0Record* own = record != records.end() ? record->second : nullptr;
    if constexpr (kTake) {
      documents.push_back(page_document(std::move(page), own, concept_path));
    } else {
      documents.push_back(page_document(page, own, concept_path));
    }
  }
  return documents;
}

}  // namespace

std::vector<records::source::SourceDocument> graph_to_source_documents(
    const workspace::graph::Graph& graph) {
  return documents_of(graph);
}

std::vector<records::source::SourceDocument> graph_to_source_documents(
    workspace::graph::Graph&& graph) {
  // Without std::move the named parameter would be an lvalue, and the texts would be copied.
  return documents_of(std::move(graph));
}

namespace {

// The pages not under an ignored path, and the page each concept names among them (the last).
struct KeptPages {
  // These point into the caller's span, and the map's views into its pages, so a KeptPages must
  // not outlive either.
  std::vector<const markdown::SharedPage*> pages;
  ConceptPaths concept_path;
};

KeptPages kept_pages(std::span<const markdown::SharedPage> pages,
                     const std::vector<std::string>& ignore_paths) {
  const std::vector<std::string> fragments = workspace::config::normalize_list(ignore_paths);
  KeptPages kept;
  kept.pages.reserve(pages.size());
  for (const markdown::SharedPage& page : pages) {
    if (!ignored_path(page->page.rel_path, fragments)) kept.pages.push_back(&page);
  }
  // Runs over the kept pages only, so an ignored page cannot take a concept key from a kept one,
  // and links that only it could answer are dropped.
  for (const markdown::SharedPage* page : kept.pages)
    kept.concept_path[(*page)->page.concept_] = (*page)->page.rel_path;
  return kept;
}

// Whether a document made from `page` over `concept_path` would carry these links.
bool links_resolve_to(const markdown::SourcePage& page, const ConceptPaths& concept_path,
                      const std::vector<std::string>& links) {
  // Steps through both lists together without building a new one. For links a, b, c where b has no
  // page, the document must hold exactly the path of a and then the path of c.
  auto next = links.begin();
  for (const std::string& link : page.links) {
    auto it = concept_path.find(link);
    if (it == concept_path.end()) continue;
    // Either the document has too few links or this one now leads to another page.
    if (next == links.end() || *next != it->second) return false;
    ++next;
  }
  // Paths left over belong to links that no longer resolve.
  return next == links.end();
}

}  // namespace

// A page's own record is the one made with it: its source is the page's rel_path, which no other
// page of the walk has.
std::vector<records::source::SourceDocument> shared_pages_to_source_documents(
    std::span<const markdown::SharedPage> pages, const std::vector<std::string>& ignore_paths) {
  const KeptPages kept = kept_pages(pages, ignore_paths);
  std::vector<records::source::SourceDocument> documents;
  documents.reserve(kept.pages.size());
  for (const markdown::SharedPage* page : kept.pages)
    documents.push_back(page_document((*page)->page, &(*page)->record, kept.concept_path));
  return documents;
}

std::vector<SharedDocument> PageDocuments::documents_of(
    std::span<const markdown::SharedPage> pages, const std::vector<std::string>& ignore_paths) {
  const KeptPages kept = kept_pages(pages, ignore_paths);
  // Built afresh for each call, so pages absent from this call fall out of the cache when it
  // replaces made_ at the end.
  std::unordered_map<const markdown::WalkedPage*, Made> made;
  made.reserve(kept.pages.size());
  std::vector<SharedDocument> documents;
  documents.reserve(kept.pages.size());
  last_made_ = 0;
  for (const markdown::SharedPage* page : kept.pages) {
    const markdown::WalkedPage* key = page->get();
    SharedDocument document;
    // The same page object means the same text and record, since a walked page never changes once
    // made. Its links still need checking, because adding, removing or ignoring another page can
    // change where they lead.
    if (auto earlier = made_.find(key);
        earlier != made_.end() &&
        links_resolve_to(key->page, kept.concept_path, earlier->second.document->links)) {
      document = earlier->second.document;
    } else {
      document = std::make_shared<const records::source::SourceDocument>(
          page_document(key->page, &key->record, kept.concept_path));
      ++last_made_;
    }
    documents.push_back(document);
    // The entry takes the page pointer along with the document: while it holds the page, no new
    // page can appear at the address used as key. The document is moved only now, after the result
    // list has its own copy of the pointer.
    made.insert_or_assign(key, Made{*page, std::move(document)});
  }
  made_ = std::move(made);
  return documents;
}

}  // namespace kelvarin::workspace::adapters
