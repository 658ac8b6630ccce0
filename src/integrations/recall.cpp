#include "integrations/recall.hpp"

#include "common/json.hpp"

namespace kelvarin::integrations::recall {

void write_json(common::json::Writer& w, const RecallOutput& output) {
  w.begin_object();
  w.field("query", output.query);
  w.field("root", output.root);
  w.field("elapsed_ms", output.elapsed_ms);
  w.key("results").begin_array();
  for (size_t i = 0; i < output.results.size(); ++i)
    w.begin_object().end_object();
  w.end_array();
  w.end_object();
}

Result<RecallOutput> recall(const RecallRequest& /*request*/) {
  return Error("command not available yet: recall");
}

Status run_recall_server(const std::filesystem::path& /*root*/,
                         const CorpusWalkLimits& /*limits*/) {
  return Error("command not available yet: recall serve");
}

}  // namespace kelvarin::integrations::recall
