// The ontology export of engine::export_ (declared in engine/export.hpp): a memory index as a
// small typed graph of documents, section chunks and key entities.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "engine/export.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::engine::export_ {

namespace {

namespace json = common::json;

// Node metadata; each kind lists its keys in name order, as the file shows them.
struct DocMetadata {
  std::string doc_id;
  std::optional<std::string> doc_type_guess;
  std::optional<std::string> probable_topic;
  std::string source;
  std::optional<std::string> timestamp;
};
// Built by position in export_ontology_json, end_line before start_line. Both are plain integers,
// so reordering them here without changing that call would still compile and swap the two lines.
struct ChunkMetadata {
  std::string chunk_id;
  std::string doc_id;
  std::uint64_t end_line = 0;
  std::uint64_t start_line = 0;
};
struct EntityMetadata {
  // Absent until the entity keys are gathered (an empty object until then).
  std::optional<std::vector<std::string>> aliases;
};

struct OntologyNode {
  std::string id;
  std::string_view node_type;
  std::string label;
  std::variant<DocMetadata, ChunkMetadata, EntityMetadata> metadata;
};

// The ends are node ids, not positions, so edges do not depend on the order of the nodes. The two
// views own nothing; the exporter passes string literals for them.
struct OntologyEdge {
  std::string source;
  std::string target;
  std::string_view edge_type;
  float weight = 1.0f;
  float confidence = 1.0f;
  std::optional<std::uint64_t> count;  // provenance "count", only of "co_occurs"
  std::string_view provenance_source;
};

struct OntologyExport {
  std::string version = "v0.1-seed";
  std::uint64_t generated_at_unix = 0;
  std::string corpus_path;
  std::vector<OntologyNode> nodes;
  std::vector<OntologyEdge> edges;
};

void write_json(json::Writer& w, const DocMetadata& m) {
  w.begin_object();
  w.field("doc_id", m.doc_id);
  w.field("doc_type_guess", m.doc_type_guess);
  w.field("probable_topic", m.probable_topic);
  w.field("source", m.source);
  w.field("timestamp", m.timestamp);
  w.end_object();
}

void write_json(json::Writer& w, const ChunkMetadata& m) {
  w.begin_object();
  w.field("chunk_id", m.chunk_id);
  w.field("doc_id", m.doc_id);
  w.field("end_line", m.end_line);
  w.field("start_line", m.start_line);
  w.end_object();
}

void write_json(json::Writer& w, const EntityMetadata& m) {
  w.begin_object();
  if (m.aliases) w.field("aliases", *m.aliases);
  w.end_object();
}

void write_json(json::Writer& w, const OntologyNode& node) {
  w.begin_object();
  w.field("id", node.id);
  w.field("node_type", node.node_type);
  w.field("label", node.label);
  w.key("metadata");
  // The variant's active type selects the write_json overload, so a new metadata kind needs an
  // overload of its own before this compiles.
  std::visit([&](const auto& m) { write_json(w, m); }, node.metadata);
  w.end_object();
}

void write_json(json::Writer& w, const OntologyEdge& edge) {
  w.begin_object();
  w.field("source", edge.source);
  w.field("target", edge.target);
  w.field("edge_type", edge.edge_type);
  w.field("weight", edge.weight);
  w.field("confidence", edge.confidence);
  w.key("provenance").begin_object();
  if (edge.count) w.field("count", *edge.count);
  w.field("source", edge.provenance_source);
  w.end_object();
  w.end_object();
}

void write_json(json::Writer& w, const OntologyExport& e) {
  w.begin_object();
  w.field("version", e.version);
  w.field("generated_at_unix", e.generated_at_unix);
  w.field("corpus_path", e.corpus_path);
  // Both counts are taken from the vectors at write time, so they cannot disagree with the arrays
  // that follow.
  w.field("node_count", static_cast<std::uint64_t>(e.nodes.size()));
  w.field("edge_count", static_cast<std::uint64_t>(e.edges.size()));
  w.field("nodes", e.nodes);
  w.field("edges", e.edges);
  w.end_object();
}

// The key of an entity text: its concept key with spaces as underscores, "unknown" when nothing
// but white space is left.
std::string entity_key(std::string_view text) {
  std::string key = workspace::graph::normalize_concept(text);
  // The blank test comes before the replacement, since a key of spaces would otherwise turn into
  // underscores and no longer look blank. Texts with nothing left share the one key "unknown"; a
  // key "graph index" becomes "graph_index".
  if (common::unicode::trim_white_space(key).empty()) return "unknown";
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

}  // namespace

// One walk over the documents adds the nodes and the structural and mention edges while it gathers
// alias texts and pair counts. Aliases and co_occurs edges follow the walk because they need
// totals over the whole index. Returns output_path once the file is written, or the write's error.
Result<std::string> export_ontology_json(const index::model::MemoryIndex& index,
                                         const std::string& output_path,
                                         const std::string& corpus_path) {
  OntologyExport out;
  out.corpus_path = corpus_path;
  // Positions rather than pointers, because out.nodes may reallocate as it grows; nodes must not
  // be erased or reordered before the aliases are filled in.
  std::unordered_map<std::string, size_t> node_at;            // node id -> position in out.nodes
  std::map<std::string, std::set<std::string>> entity_texts;  // key -> texts
  std::map<std::pair<std::string, std::string>, std::uint64_t> pair_counts;  // smaller id first

  auto add_node = [&](std::string id, std::string_view type, std::string label, auto metadata) {
    // The size is read before the push, so it is the new node's own index. For an id seen before
    // nothing changes: the first text met for an entity key stays its label.
    auto [it, added] = node_at.try_emplace(id, out.nodes.size());
    if (added) {
      out.nodes.push_back(OntologyNode{std::move(id), type, std::move(label), std::move(metadata)});
    }
  };

  // The document map has no order of its own; byte order of the ids makes the file repeatable.
  std::vector<const records::DocRecord*> records;
  records.reserve(index.docs().size());
  for (const auto& [doc_id, record] : index.docs().map())
    records.push_back(&record);
  std::sort(records.begin(), records.end(),
            [](const auto* a, const auto* b) { return a->doc_id < b->doc_id; });

  std::vector<std::string> chunk_entities;
  for (const records::DocRecord* record : records) {
    const std::string doc_node = "doc:" + record->doc_id;
    add_node(doc_node, "doc", record->source,
             DocMetadata{record->doc_id, record->doc_type_guess, record->probable_topic,
                         record->source, record->timestamp});
    for (const records::SectionChunk& chunk : record->section_chunks) {
      const std::string chunk_node = "chunk:" + chunk.chunk_id;
      add_node(chunk_node, "chunk", chunk.heading,
               ChunkMetadata{chunk.chunk_id, record->doc_id, chunk.end_line, chunk.start_line});
      out.edges.push_back(
          OntologyEdge{chunk_node, doc_node, "belongs_to", 1.0f, 1.0f, {}, "chunk-structure"});
      chunk_entities.clear();
      for (const std::string& text : chunk.key_entities) {
        const std::string key = entity_key(text);
        entity_texts[key].insert(text);
        std::string entity_node = "entity:" + key;
        add_node(entity_node, "entity", text, EntityMetadata{});
        // One edge per listed text, so two texts with the same key in one chunk give two mentions
        // edges to the same entity.
        out.edges.push_back(OntologyEdge{
            chunk_node, entity_node, "mentions", 1.0f, 0.8f, {}, "tier1_chunk_entities"});
        chunk_entities.push_back(std::move(entity_node));
      }
      // Sorting puts the smaller id first, so a pair has one map key whichever entity was listed
      // first; dropping duplicates prevents self pairs and counts a pair once per chunk. Entities
      // b, a, b become a, b and add one to the pair (a, b).
      std::sort(chunk_entities.begin(), chunk_entities.end());
      chunk_entities.erase(std::unique(chunk_entities.begin(), chunk_entities.end()),
                           chunk_entities.end());
      for (size_t i = 0; i < chunk_entities.size(); ++i) {
        for (size_t j = i + 1; j < chunk_entities.size(); ++j)
          ++pair_counts[{chunk_entities[i], chunk_entities[j]}];
      }
    }
  }

  // The lookup cannot miss: the walk added an entity node for each key it stored, and the
  // "entity:" prefix keeps it apart from doc and chunk ids. The set yields sorted, distinct texts,
  // the node's label among them.
  for (const auto& [key, texts] : entity_texts) {
    OntologyNode& node = out.nodes[node_at.at("entity:" + key)];
    std::get<EntityMetadata>(node.metadata).aliases.emplace(texts.begin(), texts.end());
  }
  // A pair found together in three chunks gets weight 3.0 and count 3; the integer stays exact
  // above 2^24, where a float no longer holds every whole number.
  for (const auto& [pair, count] : pair_counts) {
    out.edges.push_back(OntologyEdge{pair.first, pair.second, "co_occurs",
                                     static_cast<float>(count), 0.6f, count, "chunk_cooccurrence"});
  }

  const std::int64_t seconds = common::clock::unix_seconds(common::clock::now());
  // A negative time cast to unsigned would wrap to a huge number, so a clock before the epoch
  // writes 0.
  out.generated_at_unix = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  KELVARIN_TRY_STATUS(safe_write_text_file(output_path, json::to_text(out, json::Style::kPretty)));
  return output_path;
}

}  // namespace kelvarin::engine::export_
