# halvern_fuzzer(<name> HARNESS <cpp> [SOURCES <cpp...>] [TARGETS <libraries...>]
#                [INCLUDES <dirs...>] [LIBS <system libs...>] [DEFINES <defs...>]
#                CORPUS <dir> [RUNS <n>] [MAX_LEN <n>] [TIMEOUT <s>]
#                TEST <ctest name> ATTACH <target>)
# Builds a fuzzer from the harness (which defines LLVMFuzzerTestOneInput) and
# the sources it exercises, compiled together so no library built with other
# sanitizer flags is linked in: with libFuzzer when the compiler is clang or a
# clang++ sits beside g++, otherwise with the seeded corpus-and-mutation
# replay driver. Either way ctest runs it for a bounded number of inputs. LIBS
# are system libraries given by name (zip, z, ...). ATTACH makes building that
# target build the fuzzer too. TARGETS are halvern libraries taken whole
# (highest layer first): beside g++ each is compiled once with clang's
# instrumentation into an archive that every fuzzer naming it links, one
# object per source so the build runs in parallel and rebuilds what changed.
find_program(HALVERN_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)

set(HALVERN_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# One source compiled with the fuzzers' clang into <obj>, with its header
# dependencies; <includes> and <defines> may be generator expressions.
function(_halvern_clang_object src obj includes defines flags)
  # Empty entries would leave a bare -D or -I that swallows the next flag;
  # the system folder as -I would hide the C++ library's own C headers.
  set(defines "$<REMOVE_DUPLICATES:$<FILTER:${defines},EXCLUDE,^$>>")
  set(includes "$<REMOVE_DUPLICATES:$<FILTER:${includes},EXCLUDE,^(/usr/include)?$>>")
  set(has_defines "$<BOOL:$<JOIN:${defines},>>")
  set(has_includes "$<BOOL:$<JOIN:${includes},>>")
  set(launcher)
  if(CCACHE_PROGRAM)
    set(launcher ${CCACHE_PROGRAM})
  endif()
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${launcher} ${HALVERN_CLANGXX} -std=c++20 -g1 -O1 ${flags} "$<${has_defines}:-D$<JOIN:${defines},;-D>>"
            "$<${has_includes}:-I$<JOIN:${includes},;-I>>" -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()

# The archive of one halvern library for the fuzzers (see TARGETS above):
# defined once, in the folder of the first fuzzer that names it.
function(_halvern_fuzz_archive lib out_archive)
  set(archive_target ${lib}_fuzz_archive)
  set(archive ${CMAKE_BINARY_DIR}/fuzz-archives/lib${lib}-fuzz.a)
  set(${out_archive} ${archive} PARENT_SCOPE)
  if(TARGET ${archive_target})
    return()
  endif()
  get_target_property(lib_sources ${lib} SOURCES)
  get_target_property(lib_source_dir ${lib} SOURCE_DIR)
  list(FILTER lib_sources INCLUDE REGEX "\\.cpp$")
  set(objects)
  set(includes $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
  set(defines $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
  # What the libraries it uses ask of their users (pkg-config flags).
  set(flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
  foreach(src ${lib_sources})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${lib_source_dir}/${src})
    endif()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    set(obj ${CMAKE_BINARY_DIR}/fuzz-archives/${lib}/${rel}.o)
    _halvern_clang_object(${src} ${obj} "${includes}" "${defines}" "${flags}")
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} qcs ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving ${lib} for the fuzzers"
    VERBATIM)
  add_custom_target(${archive_target} DEPENDS ${archive})
  # Generated headers come before the objects that include them.
  get_target_property(generated ${lib} MANUALLY_ADDED_DEPENDENCIES)
  if(generated)
    add_dependencies(${archive_target} ${generated})
  endif()
endfunction()

function(halvern_fuzzer name)
  cmake_parse_arguments(F "" "HARNESS;CORPUS;RUNS;MAX_LEN;TIMEOUT;TEST;ATTACH" "SOURCES;TARGETS;INCLUDES;LIBS;DEFINES" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 120)
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  set(fuzz_flags ${HALVERN_FUZZ_FLAGS})
  set(all_sources ${F_HARNESS} ${F_SOURCES})
  set(libfuzzer ON)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${all_sources})
    target_compile_definitions(${name} PRIVATE ${F_DEFINES})
    target_compile_options(${name} PRIVATE ${fuzz_flags})
    target_link_options(${name} PRIVATE ${fuzz_flags})
    target_include_directories(${name} PRIVATE ${F_INCLUDES})
    target_link_libraries(${name} PRIVATE ${F_TARGETS} Threads::Threads ${F_LIBS})
    set(fuzzer $<TARGET_FILE:${name}>)
  elseif(HALVERN_CLANGXX AND F_TARGETS)
    # Objects of the harness and sources, then a link over the archives.
    set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name}-clang)
    set(includes ${F_INCLUDES})
    set(defines ${F_DEFINES})
    set(flags ${fuzz_flags})
    set(archives)
    set(archive_targets)
    foreach(lib ${F_TARGETS})
      _halvern_fuzz_archive(${lib} archive)
      list(APPEND archives ${archive})
      list(APPEND archive_targets ${lib}_fuzz_archive)
      list(APPEND includes $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
      list(APPEND defines $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
      list(APPEND flags $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_OPTIONS>)
    endforeach()
    set(objects)
    foreach(src ${all_sources})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}-objects/${rel}.o)
      _halvern_clang_object(${src} ${obj} "${includes}" "${defines}" "${flags}")
      list(APPEND objects ${obj})
    endforeach()
    list(TRANSFORM F_LIBS PREPEND -l OUTPUT_VARIABLE lib_flags)
    add_custom_command(
      OUTPUT ${fuzzer}
      COMMAND ${HALVERN_CLANGXX} ${fuzz_flags} ${objects} -Wl,--start-group ${archives} -Wl,--end-group
              -pthread ${lib_flags} -o ${fuzzer}
      DEPENDS ${objects} ${archives}
      COMMENT "Linking ${name} with clang"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${fuzzer})
    add_dependencies(${name} ${archive_targets})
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
    target_link_libraries(${name} PRIVATE ${F_TARGETS} Threads::Threads ${F_LIBS})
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
  set_tests_properties(${F_TEST} PROPERTIES TIMEOUT ${F_TIMEOUT})
endfunction()
