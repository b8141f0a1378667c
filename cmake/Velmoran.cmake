# Shared helpers for the subsystem libraries, their tests and benchmarks.

function(velmoran_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough)
  if(VELMORAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VELMORAN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endfunction()

# One static library per subsystem folder, made of every .cc in it.
function(velmoran_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc)
  if(NOT sources)
    # A folder whose components are not written yet still gives a library.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cc)
    file(WRITE ${sources} "namespace velmoran {}\n")
  endif()
  add_library(${name} STATIC ${sources})
  velmoran_target_includes(${name})
endfunction()

function(velmoran_target_includes name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    velmoran_warnings(${name})
  endif()
endfunction()

# One GoogleTest executable per test folder, made of every *_test.cc in it.
function(velmoran_test_folder folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  set(exe ${folder}_tests)
  add_executable(${exe} ${sources})
  velmoran_warnings(${exe})
  target_link_libraries(${exe} PRIVATE ${ARGN} velmoran_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # One variable per property: a ";" inside a property value would be split
  # into separate property arguments and the variables after it lost.
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${folder}
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ENVIRONMENT_MODIFICATION "VELMORAN_BINARY=set:$<TARGET_FILE:velmoran>")
  # Tests run the built executable.
  add_dependencies(${exe} velmoran)
endfunction()
