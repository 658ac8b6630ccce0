// Program body "kopbench_case_classifier": labels decisions by the weighted votes of similar past
// decisions stored as memories. The bank files' decisions go into a fresh in-memory memory
// service; each test case is asked as a query, the retrieved decisions that share its label list
// vote with softmax weights of their scores, and too few such neighbours make it abstain. The
// summary (standard output) gives accuracy on covered cases, coverage, Brier score and expected
// calibration error overall and per question type; "--out" adds one JSON line per case.
//
//   kopbench_case_classifier --bank bank1.jsonl,bank2.jsonl --test cases.jsonl --out items.jsonl
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::evaluation::kopbench_case_classifier {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::kopbench_case_classifier
