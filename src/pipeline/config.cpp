#include "pipeline/config.hpp"

namespace kelvarin::pipeline::config {

std::string PipelineOptions::spacy_model_for_text(std::string_view text) const {
  if (spacy_model != kDefaultSpacyModel) return spacy_model;
  const text::lang::Lang language =
      lang == text::lang::Lang::Auto ? text::lang::detect_lang(text) : lang;
  switch (language) {
    case text::lang::Lang::Zh:
      return "zh_core_web_sm";
    case text::lang::Lang::Ko:
      return "ko_core_news_sm";
    case text::lang::Lang::Es:
      return "es_core_news_sm";
    default:
      return "en_core_web_sm";
  }
}

}  // namespace kelvarin::pipeline::config
