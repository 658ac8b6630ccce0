# Runs one benchmark or evaluation program with "--help" and holds it to a clean answer: status 0,
# nothing on standard error, its usage on standard output (unless USAGE is OFF, for a program that
# takes no arguments and ignores any given), and nothing written into its working folder or its
# home folder (a program that took "--help" for a folder or a number would act on it). Run in
# script mode:
#
#   cmake -DPROGRAM=build/lexicon_trie_bench -DWORK=build/help-check/lexicon_trie_bench \
#         -P check-help.cmake
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check-help.cmake: ${required} is not set")
  endif()
endforeach()
if(NOT DEFINED USAGE)
  set(USAGE ON)
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/cwd" "${WORK}/home")
set(ENV{HOME} "${WORK}/home")
set(ENV{XDG_CONFIG_HOME} "${WORK}/home/.config")
set(ENV{XDG_CACHE_HOME} "${WORK}/home/.cache")

execute_process(
  COMMAND "${PROGRAM}" --help
  WORKING_DIRECTORY "${WORK}/cwd"
  INPUT_FILE /dev/null
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)

set(problems "")
if(NOT status STREQUAL "0")
  string(APPEND problems "ended with '${status}', not status 0\n")
endif()
if(NOT err STREQUAL "")
  string(APPEND problems "wrote to standard error:\n${err}\n")
endif()
if(USAGE AND NOT out MATCHES "[Uu]sage:")
  string(APPEND problems "printed no usage:\n${out}\n")
endif()
foreach(folder cwd home)
  file(GLOB left LIST_DIRECTORIES true "${WORK}/${folder}/*" "${WORK}/${folder}/.*")
  if(left)
    string(APPEND problems "left files in its ${folder} folder: ${left}\n")
  endif()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help\n${problems}")
endif()
file(REMOVE_RECURSE "${WORK}")
