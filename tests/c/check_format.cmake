# Fails when a source file differs from the style in .clang-format.
file(GLOB_RECURSE sources
     ${SOURCE_DIR}/include/*.h
     ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
     ${SOURCE_DIR}/daemon/*.cpp ${SOURCE_DIR}/daemon/*.h
     ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.c
     ${SOURCE_DIR}/servers/*.cpp ${SOURCE_DIR}/servers/*.h
     ${SOURCE_DIR}/examples/*.c ${SOURCE_DIR}/bench/*.cpp)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${sources}
                RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang-format would change these files:\n${out}")
endif()
