# Holds src/ to the layer graph of src/layers.cmake. Fails when
#  - a file of a layer includes a header of a layer it does not reach through
#    the declared edges, or a folder of src/ is no layer at all;
#  - a declared edge points to a layer that is not below it in the list, or
#    no file of the layer includes a header of the layer it names;
#  - a file above the OS layer (src/platform/) includes a system header
#    (<sys/...>, <unistd.h>, <fcntl.h>, ...) or <cerrno>: the OS layer
#    wraps them all (platform.h).
cmake_minimum_required(VERSION 3.20)
include(${SOURCE_DIR}/src/layers.cmake)

set(problems "")

# The layers each one reaches: itself, and what the layers it uses reach.
set(below "")
foreach(layer IN LISTS ZELM_LAYERS)
  set(reach_${layer} ${layer})
  foreach(used IN LISTS ZELM_USES_${layer})
    if(NOT used IN_LIST below)
      string(APPEND problems "  src/layers.cmake: ${layer} uses ${used}, which is not below it\n")
      continue()
    endif()
    list(APPEND reach_${layer} ${reach_${used}})
  endforeach()
  list(REMOVE_DUPLICATES reach_${layer})
  list(APPEND below ${layer})
endforeach()

# Headers only the OS layer may include.
set(system_only "^(sys/|unistd\\.h$|fcntl\\.h$|poll\\.h$|pthread\\.h$|sched\\.h$|spawn\\.h$|termios\\.h$|dirent\\.h$|netdb\\.h$|netinet/|arpa/|linux/|cerrno$|errno\\.h$)")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS sources)
  string(REGEX REPLACE "/.*" "" layer "${source}")
  if(NOT layer IN_LIST ZELM_LAYERS)
    string(APPEND problems "  src/${source}: src/${layer}/ is not a layer\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    if(line MATCHES "<([^>]*)>")
      set(header "${CMAKE_MATCH_1}")
      if(NOT layer STREQUAL "platform" AND header MATCHES "${system_only}")
        string(APPEND problems "  src/${source}: includes <${header}> (platform/platform.h wraps it)\n")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue() # zelm.h, the public header
    endif()
    string(REGEX REPLACE "/.*" "" target "${header}")
    if(NOT target IN_LIST reach_${layer})
      string(APPEND problems "  src/${source}: includes ${header}\n")
    endif()
    list(APPEND included_by_${layer} ${target})
  endforeach()
endforeach()

foreach(layer IN LISTS ZELM_LAYERS)
  foreach(used IN LISTS ZELM_USES_${layer})
    if(NOT used IN_LIST included_by_${layer})
      string(APPEND problems "  src/layers.cmake: ${layer} uses ${used}, but no file of src/${layer}/ includes a header of it\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "the layers do not hold:\n${problems}")
endif()
