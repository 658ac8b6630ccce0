// The conversational rerank of a follow-up question's hits, and the interface through which it
// reads the stored documents (the index store implements it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::conversational_rerank {

// What the rerank needs of one stored document.
struct RerankDocView {
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::string> author_agent;  // the speaker of the turn

  bool operator==(const RerankDocView&) const = default;
};

class RerankDocSource {
 public:
  virtual ~RerankDocSource() = default;

  // The stored document with this id; none when there is no such document.
  virtual std::optional<RerankDocView> rerank_doc(std::string_view doc_id) const = 0;

  // The ids of the stored documents that belong to the group and whose filters hold every given
  // pair.
  virtual std::vector<std::string> group_member_ids(
      std::string_view group_key, const std::map<std::string, std::string>& filters) const = 0;
};

}  // namespace kelvarin::conversational_rerank
