# The spelling checker's main word list: the system's American English word
# list (Debian package wamerican), lower-cased (ASCII letters only), sorted
# byte-wise and without duplicates, one word per line. Built into the binary
# as "htmlcheck/words_main.txt".
#
# Included by cmake/builtin.cmake at configure time, and run as a script
# (cmake -DIN=... -DOUT=... -P cmake/gen_dictionary.cmake) by the build step
# that makes the list.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  file(READ "${IN}" _words)
  string(TOLOWER "${_words}" _words)
  string(REPLACE "\r" "" _words "${_words}")
  string(REPLACE "\n" ";" _words "${_words}")
  list(TRANSFORM _words STRIP)
  list(FILTER _words EXCLUDE REGEX "^$")
  list(REMOVE_DUPLICATES _words)
  list(SORT _words COMPARE STRING)
  list(JOIN _words "\n" _out)
  file(WRITE "${OUT}.tmp" "${_out}\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(HX_WORDLIST_SOURCE "/usr/share/dict/american-english" CACHE FILEPATH
  "Word list of the spelling checker (Debian package wamerican)")
if(NOT EXISTS "${HX_WORDLIST_SOURCE}")
  message(FATAL_ERROR "${HX_WORDLIST_SOURCE} is missing: install wamerican (scripts/deps.sh)")
endif()
set(_hx_words_out ${CMAKE_BINARY_DIR}/generated/htmlcheck/words_main.txt)
add_custom_command(
  OUTPUT ${_hx_words_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/htmlcheck
  COMMAND ${CMAKE_COMMAND} -DIN=${HX_WORDLIST_SOURCE} -DOUT=${_hx_words_out}
          -P ${CMAKE_CURRENT_LIST_DIR}/gen_dictionary.cmake
  DEPENDS ${HX_WORDLIST_SOURCE} ${CMAKE_CURRENT_LIST_DIR}/gen_dictionary.cmake
  COMMENT "Preparing the spelling word list"
  VERBATIM)
add_custom_target(hx_gen_dictionary ALL DEPENDS ${_hx_words_out})
list(APPEND HX_GENERATED_BUILTIN_NAMES "htmlcheck/words_main.txt")
list(APPEND HX_GENERATED_BUILTIN_FILES ${_hx_words_out})
