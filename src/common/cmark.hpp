// A parsed CommonMark document that frees its tree, and the small readers the Markdown code
// shares. Include only from .cpp files: it brings in the cmark-gfm header.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarin::common::cmark {

// The deepest nesting of block quotes and list items that a page hands to cmark-gfm. Each inline
// node the parser adds is checked against all of its ancestors, so a page whose text sits under
// tens of thousands of containers ("> > > ..." or "- - - ..." on one line, then a long run of
// brackets, emphasis or line breaks) costs nesting depth times its size: tens of seconds for a
// few hundred kilobytes. Real pages nest a handful of levels; 100 leaves ample room and keeps the
// parse linear in the page's size (at most a few hundred ancestors per node).
inline constexpr size_t kMaxContainerDepth = 100;

// The text to hand to cmark-gfm: `text` itself when no line opens or continues more than
// kMaxContainerDepth block quotes and list items, else a copy in `storage` in which the first
// container marker beyond that depth on each such line is backslash-escaped, so the rest of the
// line is read as text. The depth of a line is over-estimated, never under: one level per
// block-quote or list marker and one per two columns of indentation in its leading run of markers
// and white space (a continued list item needs at least two). A marker that begins a thematic
// break ("- - - ...") is left alone, as the parser never opens a container there.
std::string_view bounded_for_parse(std::string_view text, std::string& storage);

struct CmarkTree {
  // Parses bounded_for_parse(text) with the default options.
  explicit CmarkTree(std::string_view text);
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
