#include "pipeline/config.hpp"

namespace kelvarin::pipeline::config {

std::string PipelineOptions::spacy_model_for_text(std::string_view text) const {
  if (spacy_model != kDefaultSpacyModel) return spacy_model;
  const lang::Lang language = lang == lang::Lang::Auto ? lang::detect_lang(text) : lang;
  switch (language) {
    case lang::Lang::Zh:
      return "zh_core_web_sm";
    case lang::Lang::Ko:
      return "ko_core_news_sm";
    case lang::Lang::Es:
      return "es_core_news_sm";
    default:
      return "en_core_web_sm";
  }
}

}  // namespace kelvarin::pipeline::config
