# Helpers shared by every package folder.
#
#   kq_package(NAME <target> [SOURCES ...] [DEPS ...] [TEST_DEPS ...])
#
# declares the package's library target <target> from SOURCES (all *.cpp of the
# folder except *_test.cpp and *_fuzz.cpp when SOURCES is omitted) and, when
# tests are enabled and the folder has *_test.cpp files, one test executable
# <target>_test whose cases are registered with CTest. Sources and tests see
# src/ as their include root, so headers are included as "a/b/name.h".

set(KQ_SRC_ROOT ${CMAKE_SOURCE_DIR}/src)

function(kq_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(KQ_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(KQ_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr)
  endif()
  # g++ fuzz builds (scripts/fuzz.sh) feed libFuzzer through
  # tools/fuzz/gcc_coverage.cpp; clang fuzz builds bring their own flags.
  if(KQ_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
  endif()
endfunction()

function(kq_package)
  cmake_parse_arguments(KQ "" "NAME" "SOURCES;DEPS;TEST_DEPS" ${ARGN})
  if(NOT KQ_SOURCES)
    file(GLOB KQ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER KQ_SOURCES EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  endif()
  if(KQ_SOURCES)
    add_library(${KQ_NAME} STATIC ${KQ_SOURCES})
    target_include_directories(${KQ_NAME} PUBLIC ${KQ_SRC_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${KQ_NAME} PUBLIC ${KQ_DEPS})
  else()
    add_library(${KQ_NAME} INTERFACE)
    target_include_directories(${KQ_NAME} INTERFACE ${KQ_SRC_ROOT} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${KQ_NAME} INTERFACE ${KQ_DEPS})
  endif()
  if(KQ_SOURCES)
    kq_apply_flags(${KQ_NAME})
  endif()

  if(KQ_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${KQ_NAME}_test ${tests})
      target_link_libraries(${KQ_NAME}_test PRIVATE ${KQ_NAME} ${KQ_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${KQ_NAME}_test PRIVATE
        KQ_SOURCE_ROOT="${CMAKE_SOURCE_DIR}" KQ_BINARY_ROOT="${CMAKE_BINARY_DIR}")
      kq_apply_flags(${KQ_NAME}_test)
      # Listing a large test binary's tests (built with the sanitizers, on
      # a loaded machine) can take far longer than CMake's 5 s default.
      gtest_discover_tests(${KQ_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
                           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                           PROPERTIES ENVIRONMENT "KQ_SOURCE_ROOT=${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endfunction()

#   kq_bench(NAME <target> SOURCES ... DEPS ...)
# a Google Benchmark executable (not registered with CTest); bench/ is on its
# include path for the helpers in bench/common/.
function(kq_bench)
  cmake_parse_arguments(KQ "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${KQ_NAME} ${KQ_SOURCES})
  target_link_libraries(${KQ_NAME} PRIVATE ${KQ_DEPS} benchmark::benchmark)
  target_include_directories(${KQ_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_compile_definitions(${KQ_NAME} PRIVATE
    KQ_SOURCE_ROOT="${CMAKE_SOURCE_DIR}" KQ_BINARY_ROOT="${CMAKE_BINARY_DIR}")
  kq_apply_flags(${KQ_NAME})
endfunction()

#   kq_proto_library(NAME <target> PROTO <file.proto> COMMENT <text>)
# compiles a proto2 schema of the current folder with protoc, using src/ as the
# import root so that the schema registers under its own path (several schemas
# share a protobuf package name); the header is included by that path with
# ".pb.h" in place of ".proto".
function(kq_proto_library)
  cmake_parse_arguments(KQ "" "NAME;PROTO;COMMENT" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated)
  file(RELATIVE_PATH rel ${KQ_SRC_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/${KQ_PROTO})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  set(gen ${out}/${stem}.pb.cc ${out}/${stem}.pb.h)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc --cpp_out=${out} -I ${KQ_SRC_ROOT} ${CMAKE_CURRENT_SOURCE_DIR}/${KQ_PROTO}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${KQ_PROTO} protobuf::protoc
    COMMENT ${KQ_COMMENT}
    VERBATIM)
  add_library(${KQ_NAME} STATIC ${gen})
  target_include_directories(${KQ_NAME} PUBLIC ${KQ_SRC_ROOT} ${out})
  target_link_libraries(${KQ_NAME} PUBLIC protobuf::libprotobuf)
endfunction()
