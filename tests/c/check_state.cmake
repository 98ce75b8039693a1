# Fails when a layer's objects hold a mutable static or thread_local that
# src/state/state.h does not list: the library's state is owned in one
# place, and what stays beside its logic is written down there with its
# threads. ARCHIVES are the layers' static libraries (libzelm_LAYER.a),
# STATE_HEADER is state.h.
#
# A listing line of state.h reads "//   layer/file.cpp: names ...", its
# continuation lines are indented further; "layer/*.cpp" lists what every
# file of the layer holds. A variable at namespace scope is
# listed by its name, the statics inside a function f as "f()". The Library
# itself (state/state.cpp) and the exported globals (state/globals.cpp) are
# the owners and need no listing.
cmake_minimum_required(VERSION 3.20)

file(STRINGS ${STATE_HEADER} lines)
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^//   ([a-z_]+/([a-z_]+|\\*)\\.(cpp|h)): (.*)$")
    string(REPLACE "*" "ALL" current "${CMAKE_MATCH_1}")
    string(APPEND listed_${current} " ${CMAKE_MATCH_4}")
  elseif(current AND line MATCHES "^//     +(.*)$")
    string(APPEND listed_${current} " ${CMAKE_MATCH_1}")
  else()
    set(current "")
  endif()
endforeach()

set(problems "")
foreach(archive IN LISTS ARCHIVES)
  get_filename_component(name ${archive} NAME)
  string(REGEX REPLACE "^libzelm_(.*)\\.a$" "\\1" layer "${name}")
  execute_process(COMMAND nm -A -C -f sysv --defined-only ${archive}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${archive}")
  endif()
  string(REPLACE ";" "," symbols "${symbols}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  foreach(line IN LISTS symbols)
    # archive:member.o:name|value|class|type|size|line|section
    if(NOT line MATCHES "^[^:]*:([^:]*)\\.o:([^|]*)\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|(.*)$")
      continue()
    endif()
    set(file "${layer}/${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" symbol)
    set(section "${CMAKE_MATCH_3}")
    if(NOT section MATCHES "^\\.(t?data|t?bss)" OR section MATCHES "^\\.data\\.rel\\.ro")
      continue() # code, constants
    endif()
    if(symbol MATCHES "^(DW\\.ref\\.|guard variable for |__|\\.)" OR
       file STREQUAL "state/state.cpp" OR file STREQUAL "state/globals.cpp")
      continue()
    endif()
    string(REPLACE "(anonymous namespace)::" "" plain "${symbol}")
    if(plain MATCHES "^([^(]*)\\(.*\\)::")
      # A static inside a function: listed as the function's name and "()".
      string(REGEX REPLACE "^.*::" "" function "${CMAKE_MATCH_1}")
      set(wanted "${function}()")
      string(REPLACE "(" "\\(" pattern "${wanted}")
      string(REPLACE ")" "\\)" pattern "${pattern}")
    else()
      string(REGEX REPLACE "^.*::" "" wanted "${plain}")
      set(pattern "${wanted}")
    endif()
    if(NOT " ${listed_${file}} ${listed_${layer}/ALL.cpp} " MATCHES "[^A-Za-z0-9_]${pattern}([^A-Za-z0-9_(]|$)")
      string(APPEND problems "  ${file}: ${wanted} (${symbol})\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "mutable statics that src/state/state.h does not list:\n${problems}")
endif()
