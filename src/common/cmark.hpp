// A parsed CommonMark document that frees its tree, and the small readers the Markdown code
// shares. Include only from .cpp files: it brings in the cmark-gfm header.
#pragma once

#include <cmark-gfm.h>

#include <string>
#include <string_view>

namespace kelvarin::common::cmark {

struct CmarkTree {
  explicit CmarkTree(std::string_view text)
      : root(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT)) {}
  ~CmarkTree() {
    if (root != nullptr) cmark_node_free(root);
  }
  CmarkTree(const CmarkTree&) = delete;
  CmarkTree& operator=(const CmarkTree&) = delete;

  cmark_node* root;  // null only when the parser ran out of memory
};

// The concatenated literals of a node's direct text children.
inline std::string direct_text(cmark_node* node) {
  std::string text;
  for (cmark_node* child = cmark_node_first_child(node); child != nullptr;
       child = cmark_node_next(child)) {
    if (cmark_node_get_type(child) != CMARK_NODE_TEXT) continue;
    if (const char* literal = cmark_node_get_literal(child)) text += literal;
  }
  return text;
}

}  // namespace kelvarin::common::cmark
