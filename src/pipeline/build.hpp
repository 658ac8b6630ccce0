// Batch steps of the index build around record assembly.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pipeline/config.hpp"
#include "tier1/rankers.hpp"

namespace kelvarin::pipeline::build {

// The key entities of a batch, by document id; reads `tier1_ner_provider` and, through
// `PipelineOptions::spacy_model_for_text`, `spacy_model` and `lang`. With the heuristic provider: the heuristic
// ranker's result (or its error). With spaCy: one request per model, models in byte order; a model
// whose request fails prints "warning: spacy ranker unavailable for model {} ({}), falling back
// to heuristic" and gets heuristic entities; never fails.
Result<tier1::EntityMap> rank_key_entities_batched(std::span<const tier1::Tier1DocInput> inputs,
                                                   const config::PipelineOptions& options);

}  // namespace kelvarin::pipeline::build
