# pelora_component(NAME <target>
#                  [DEPS <libs...>]        libraries the component links publicly
#                  [TEST_DEPS <libs...>]   extra libraries for its tests only
#                  [EXCLUDE <regex...>]    source paths to leave out
#                  [MORE_DIRS <dirs...>]   more folders whose sources (not tests) it holds
#                  [UNITY_SKIP <files...>]) files (relative to the folder) compiled
#                                          alone in unity builds: their internal
#                                          names clash with a neighbour's
#
# Builds every .cpp below the calling folder (and MORE_DIRS) into a static
# library, except files under tests/ or tools/ folders and main.cpp files.
# Every .cpp in a tests/ folder below the calling folder becomes one
# GoogleTest executable, <target>_tests, registered with CTest. Adding a file
# needs no edit here.
#
# pelora_test_program(NAME <target> DIR <folder> LIBS <libs...> [BOOST_NET] [UNITY_SKIP <files...>])
#
# One GoogleTest executable of every .cpp in <folder>/tests, registered with
# CTest as the component's are; BOOST_NET when its files include Asio.
# Boost.Asio and Beast, compiled once: their non-template parts live in one
# translation unit instead of in every file that includes them.
set(PELORA_BOOST_NET_DEFINITIONS BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(pelora_boost_net STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_net.cpp)
target_compile_definitions(pelora_boost_net PRIVATE ${PELORA_BOOST_NET_DEFINITIONS})
target_link_libraries(pelora_boost_net PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Files of one target share most of their headers (the standard library, GoogleTest, the fixtures,
# App, the UI kit): compiled in batches of eight, each batch parses them once. A file whose internal
# names clash with a neighbour's is named in UNITY_SKIP and compiled alone. `option` names the switch
# (PELORA_UNITY_TESTS or PELORA_UNITY_LIBS) that turns batches on.
function(pelora_unity target skip option)
  if(${option})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    if(skip)
      set_source_files_properties(${skip} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

function(pelora_component)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;EXCLUDE;MORE_DIRS;UNITY_SKIP" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS P_MORE_DIRS)
    list(APPEND globs ${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "/(tests|tools|node_modules)/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(rx IN LISTS P_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  # Components that include Boost.Asio or Beast declare only what
  # pelora_boost_net compiles once (see cmake/boost_net.cpp).
  set(boost_net OFF)
  if("Boost::headers" IN_LIST P_DEPS)
    set(boost_net ON)
  endif()
  if(srcs)
    add_library(${P_NAME} STATIC ${srcs})
    pelora_unity(${P_NAME} "${P_UNITY_SKIP}" PELORA_UNITY_LIBS)
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} Threads::Threads)
    if(boost_net)
      target_compile_definitions(${P_NAME} PRIVATE ${PELORA_BOOST_NET_DEFINITIONS})
      target_link_libraries(${P_NAME} PUBLIC pelora_boost_net)
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/*.cpp
                                            ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER tests EXCLUDE REGEX "/node_modules/")
  list(REMOVE_DUPLICATES tests)
  if(tests)
    pelora_test_program_of(${P_NAME}_tests "${tests}" "${P_NAME};${P_TEST_DEPS}" ${boost_net} "${P_UNITY_SKIP}")
  endif()
endfunction()

# The test executable `target` of `files`, linking `libs`; with Asio's
# separate compilation when `boost_net` is ON.
function(pelora_test_program_of target files libs boost_net unity_skip)
  add_executable(${target} ${files})
  pelora_unity(${target} "${unity_skip}" PELORA_UNITY_TESTS)
  target_link_libraries(${target} PRIVATE ${libs} GTest::gmock GTest::gtest_main)
  if(boost_net)
    target_compile_definitions(${target} PRIVATE ${PELORA_BOOST_NET_DEFINITIONS})
  endif()
  pelora_discover_tests(${target})
endfunction()

# Registers the tests of `target` with CTest; the rest of the arguments go to
# gtest_discover_tests.
function(pelora_discover_tests target)
  # Listing runs when ctest starts. CTest's default five seconds is not
  # enough on a loaded machine (or in a sanitizer build); a listing that
  # fails or runs out of time stops ctest with an error and exit code 8.
  gtest_discover_tests(${target} ${ARGN}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT 180
               ENVIRONMENT "PELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "PELORA_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  # (Each property holds one value: a list here would be split into property names.)
endfunction()

# The tests of `target` that match `filter` (a GoogleTest filter) once more,
# as ctest entries named `prefix`.<test>, each run with `args` (a flag the
# tests read, say).
function(pelora_test_program_again target prefix filter args)
  pelora_discover_tests(${target} TEST_PREFIX "${prefix}." TEST_FILTER "${filter}" EXTRA_ARGS ${args})
endfunction()

function(pelora_test_program)
  cmake_parse_arguments(P "BOOST_NET" "NAME;DIR" "LIBS;UNITY_SKIP" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${P_DIR}/tests/*.cpp)
  list(TRANSFORM P_UNITY_SKIP PREPEND ${P_DIR}/)
  pelora_test_program_of(${P_NAME} "${tests}" "${P_LIBS}" ${P_BOOST_NET} "${P_UNITY_SKIP}")
endfunction()
