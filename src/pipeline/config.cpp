#include "pipeline/config.hpp"

namespace kelvarin::pipeline::config {

std::string PipelineOptions::spacy_model_for_text(std::string_view text) const {
  if (spacy_model != kDefaultSpacyModel) return spacy_model;
  const text::lang::Lang language =
      lang == text::lang::Lang::Auto ? text::lang::detect_lang(text) : lang;
  return std::string(text::lang::spacy_model_for(language));
}

}  // namespace kelvarin::pipeline::config
