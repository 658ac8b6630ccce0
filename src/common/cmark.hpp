// A parsed CommonMark document that frees its tree, and the small readers the Markdown code
// shares. Include only from .cpp files: it brings in the cmark-gfm header.
//
// cmark-gfm is opened the first time a page is parsed (see common/shared_library.hpp): most
// commands read no Markdown, and an agent starts some of them many times a minute. Its functions
// are called through functions():
//
//   const common::cmark::Functions& cm = common::cmark::functions();
//   cmark_node* child = cm.cmark_node_first_child(tree.root);
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <string>
#include <string_view>

// The cmark-gfm functions called, one X(name) each.
#define KELVARIN_CMARK_FUNCTIONS(X) \
  X(cmark_consolidate_text_nodes)   \
  X(cmark_iter_free)                \
  X(cmark_iter_get_node)            \
  X(cmark_iter_new)                 \
  X(cmark_iter_next)                \
  X(cmark_iter_reset)               \
  X(cmark_node_first_child)         \
  X(cmark_node_free)                \
  X(cmark_node_get_heading_level)   \
  X(cmark_node_get_literal)         \
  X(cmark_node_get_type)            \
  X(cmark_node_next)                \
  X(cmark_parse_document)

namespace kelvarin::common::cmark {

// One pointer per function, named as the function.
struct Functions {
#define KELVARIN_CMARK_POINTER(name) decltype(&::name) name = nullptr;
  KELVARIN_CMARK_FUNCTIONS(KELVARIN_CMARK_POINTER)
#undef KELVARIN_CMARK_POINTER
};

// The functions, loaded once per process. cmark-gfm is a dependency of the program: when it cannot
// be loaded the program says so on standard error and aborts.
const Functions& functions();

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
    if (root != nullptr) functions().cmark_node_free(root);
  }
  CmarkTree(const CmarkTree&) = delete;
  CmarkTree& operator=(const CmarkTree&) = delete;

  cmark_node* root;  // null only when the parser ran out of memory
};

// The concatenated literals of a node's direct text children.
inline std::string direct_text(cmark_node* node) {
  const Functions& cm = functions();
  std::string text;
  for (cmark_node* child = cm.cmark_node_first_child(node); child != nullptr;
       child = cm.cmark_node_next(child)) {
    if (cm.cmark_node_get_type(child) != CMARK_NODE_TEXT) continue;
    if (const char* literal = cm.cmark_node_get_literal(child)) text += literal;
  }
  return text;
}

}  // namespace kelvarin::common::cmark
