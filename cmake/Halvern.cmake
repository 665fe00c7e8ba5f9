# Project-wide warning flags; applied to our own targets only.
set(HALVERN_WARNINGS -Wall -Wextra)
# The shipped libraries and the program build without warnings; scripts/test
# turns this on so that a new one fails the build. Tests may keep theirs.
option(HALVERN_WARNINGS_AS_ERRORS "Treat warnings in the shipped libraries and the program as errors" OFF)
set(HALVERN_SHIPPED_WARNINGS ${HALVERN_WARNINGS})
if(HALVERN_WARNINGS_AS_ERRORS)
  list(APPEND HALVERN_SHIPPED_WARNINGS -Werror)
endif()

# Sanitized code is large: with static libraries every test and benchmark
# program held its own copy of the whole server, 600 MB each and a 25 GB
# build tree that filled the disk. Shared, the programs share one copy. The
# program scripts/run builds (no sanitizers, so the option off) stays
# static. The default is read at a build folder's first configure only.
option(HALVERN_SHARED_LIBS "Build the libraries as shared objects" ${HALVERN_SANITIZE})
if(HALVERN_SHARED_LIBS)
  set(HALVERN_LIBRARY_TYPE SHARED)
else()
  set(HALVERN_LIBRARY_TYPE STATIC)
endif()

# halvern_library(<folder> DEPS <targets...>)
# Defines the library halvern_<folder> from <folder>/src/*.cpp with its public
# headers in <folder>/include. Sources are globbed so that adding a file needs
# no edit here.
function(halvern_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  set(name halvern_${folder})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(srcs)
    add_library(${name} ${HALVERN_LIBRARY_TYPE} ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${HALVERN_SHIPPED_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  add_library(halvern::${folder} ALIAS ${name})
endfunction()

# halvern_test_folder(<folder> DEPS <targets...>)
# tests/<folder>/*_test.cpp become the gtest program tests_<folder>; each
# sub-folder tests/<folder>/<sub>/ with *_test.cpp files becomes its own
# program tests_<folder>_<sub>, so that unrelated areas build apart.
# TIMEOUT <s> gives a folder's tests longer than the default 120 s.
function(halvern_test_folder folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    _halvern_test_program(tests_${folder} "${srcs}" "${ARG_DEPS}" ${ARG_TIMEOUT})
  endif()
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      get_filename_component(sub ${child} NAME)
      file(GLOB_RECURSE sub_srcs CONFIGURE_DEPENDS ${child}/*_test.cpp)
      if(sub_srcs)
        _halvern_test_program(tests_${folder}_${sub} "${sub_srcs}" "${ARG_DEPS}" ${ARG_TIMEOUT})
      endif()
    endif()
  endforeach()
endfunction()

function(_halvern_test_program name srcs deps timeout)
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# halvern_bench(<name> <sources...> DEPS <targets...>)
function(halvern_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench/support ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# halvern_generate_components(<target> <schema.json> <header> <include-root>
#                             <PUBLIC|PRIVATE>)
# Generates <header> from the component schema with tools/gen_components.py
# before <target> builds, and puts <include-root> on <target>'s include path.
# The generator's depfile adds the schemas this one extends.
function(halvern_generate_components target schema header include_root scope)
  set(generator ${CMAKE_SOURCE_DIR}/tools/gen_components.py)
  get_filename_component(schema_name ${schema} NAME)
  get_filename_component(header_name ${header} NAME_WE)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${Python3_EXECUTABLE} ${generator} --depfile ${header}.d ${schema} ${header}
    DEPENDS ${schema} ${generator}
    DEPFILE ${header}.d
    COMMENT "Generating components from ${schema_name}"
    VERBATIM)
  add_custom_target(${target}_${header_name}_generated DEPENDS ${header})
  target_sources(${target} PRIVATE ${header})
  add_dependencies(${target} ${target}_${header_name}_generated)
  target_include_directories(${target} ${scope} ${include_root})
endfunction()

# halvern_generate_json_records(<target> <schema.json> <header> <include-root>
#                               <PUBLIC|PRIVATE>)
# Generates <header> (JSON records, enumerations and their field tables) from
# the record schema with tools/gen_json_records.py before <target> builds.
function(halvern_generate_json_records target schema header include_root scope)
  set(generator ${CMAKE_SOURCE_DIR}/tools/gen_json_records.py)
  get_filename_component(schema_name ${schema} NAME)
  get_filename_component(header_name ${header} NAME_WE)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${Python3_EXECUTABLE} ${generator} ${schema} ${header}
    DEPENDS ${schema} ${generator}
    COMMENT "Generating JSON records from ${schema_name}"
    VERBATIM)
  add_custom_target(${target}_${header_name}_generated DEPENDS ${header})
  target_sources(${target} PRIVATE ${header})
  add_dependencies(${target} ${target}_${header_name}_generated)
  target_include_directories(${target} ${scope} ${include_root})
endfunction()
