# halvern_fuzzer(<name> HARNESS <cpp> SOURCES <cpp...> INCLUDES <dirs...>
#                [LIBS <system libs...>] [DEFINES <defs...>] CORPUS <dir>
#                [RUNS <n>] [MAX_LEN <n>] TEST <ctest name> ATTACH <target>)
# Builds a fuzzer from the harness (which defines LLVMFuzzerTestOneInput) and
# the sources it exercises, compiled together so no library built with other
# sanitizer flags is linked in: with libFuzzer when the compiler is clang or a
# clang++ sits beside g++, otherwise with the seeded corpus-and-mutation
# replay driver. Either way ctest runs it for a bounded number of inputs. LIBS
# are system libraries given by name (zip, z, ...). ATTACH makes building that
# target build the fuzzer too.
find_program(HALVERN_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)

function(halvern_fuzzer name)
  cmake_parse_arguments(F "" "HARNESS;CORPUS;RUNS;MAX_LEN;TEST;ATTACH" "SOURCES;INCLUDES;LIBS;DEFINES" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  set(all_sources ${F_HARNESS} ${F_SOURCES})
  set(libfuzzer ON)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${all_sources})
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
    target_compile_options(${name} PRIVATE ${fuzz_flags})
    target_link_options(${name} PRIVATE ${fuzz_flags})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_link_libraries(${name} PRIVATE Threads::Threads ${F_LIBS})
    set(fuzzer $<TARGET_FILE:${name}>)
  elseif(HALVERN_CLANGXX)
    set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name}-clang)
    set(headers)
    foreach(dir ${F_INCLUDES})
      file(GLOB_RECURSE dir_headers CONFIGURE_DEPENDS ${dir}/*.hpp ${dir}/*.h)
      list(APPEND headers ${dir_headers})
    endforeach()
    list(TRANSFORM F_INCLUDES PREPEND -I OUTPUT_VARIABLE include_flags)
    list(TRANSFORM F_DEFINES PREPEND -D OUTPUT_VARIABLE define_flags)
    list(TRANSFORM F_LIBS PREPEND -l OUTPUT_VARIABLE lib_flags)
    add_custom_command(
      OUTPUT ${fuzzer}
      COMMAND ${HALVERN_CLANGXX} -std=c++20 -g -O1 ${fuzz_flags} ${define_flags} ${include_flags}
              ${all_sources} -pthread ${lib_flags} -o ${fuzzer}
      DEPENDS ${all_sources} ${headers}
      COMMENT "Building ${name} with clang"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${fuzzer})
  else()
    add_executable(${name} ${all_sources} ${CMAKE_SOURCE_DIR}/tests/support/fuzz/FuzzReplayMain.cpp)
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_link_libraries(${name} PRIVATE Threads::Threads ${F_LIBS})
    set(fuzzer $<TARGET_FILE:${name}>)
    set(libfuzzer OFF)
  endif()
  if(F_ATTACH)
    add_dependencies(${F_ATTACH} ${name})
  endif()
  if(libfuzzer)
    # New inputs go to the build folder; the checked-in corpus is only read.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus-work)
    add_test(NAME ${F_TEST}
             COMMAND sh -c "mkdir -p '${work}' && exec '${fuzzer}' -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN} '${work}' '${F_CORPUS}'")
  else()
    add_test(NAME ${F_TEST} COMMAND ${fuzzer} -runs=${F_RUNS} ${F_CORPUS})
  endif()
  set_tests_properties(${F_TEST} PROPERTIES TIMEOUT 120)
endfunction()
