// Program body "query_repl": an interactive console over one LongMemEval question's haystack. It
// stores the haystack's sessions in a fresh in-memory memory service, then reads queries from
// standard input and prints how each is understood, what the judge tags (with "--tovrin"), the
// service's hits, two direct index runs with their evidence-stage diagnostics and the session
// ranking, marking the question's answer sessions. "!ref <date>" sets the reference date;
// "!quit" or the end of input ends it.
//
//   query_repl --longmemeval lme.json --question-id q1 --show-native-claims
#pragma once

#include "executables/program_result.hpp"

namespace kelvarin::evaluation::query_repl {

// Reads the process arguments itself.
ProgramResult main();

}  // namespace kelvarin::evaluation::query_repl
