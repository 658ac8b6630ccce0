#include "pipeline/build.hpp"

#include <cstdio>
#include <map>
#include <vector>

namespace kelvarin::pipeline::build {

Result<tier1::EntityMap> rank_key_entities_batched(std::span<const tier1::Tier1DocInput> inputs,
                                                   const config::PipelineOptions& options) {
  const tier1::HeuristicKeyEntityRanker heuristic;
  if (options.tier1_ner_provider == config::Tier1NerProvider::Heuristic) {
    return heuristic.rank_docs(inputs);
  }

  std::map<std::string, std::vector<tier1::Tier1DocInput>> groups;  // ascending model names
  for (const tier1::Tier1DocInput& input : inputs) {
    groups[options.spacy_model_for_text(input.content)].push_back(input);
  }

  tier1::EntityMap result;
  const std::string script = tier1::default_script_path();
  for (const auto& [model, group] : groups) {
    const tier1::SpacyKeyEntityRanker ranker{model, script};
    auto ranked = ranker.rank_docs(group);
    if (!ranked.ok()) {
      fmt::print(stderr,
                 "warning: {} ranker unavailable for model {} ({}), falling back to "
                 "heuristic\n",
                 "spacy", model, ranked.error().message());
      ranked = heuristic.rank_docs(group);
      if (!ranked.ok()) continue;
    }
    for (auto& [id, entities] : *ranked)
      result[id] = std::move(entities);
  }
  return result;
}

}  // namespace kelvarin::pipeline::build
