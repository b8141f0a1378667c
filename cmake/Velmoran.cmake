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
  add_library(${name} STATIC ${sources})
  velmoran_headers(${name} ${folder})
  velmoran_warnings(${name})
endfunction()

# Gives `target` an include directory that holds only the headers of
# src/<folder>, linked one by one (so platform/ shows none of platform/gui/),
# as its own and its dependents' include path. What a library may include is
# then what it links: an include of a folder above it or beside it does not
# compile. Headers added later appear at the next build, as the sources do.
function(velmoran_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  # Built anew each time, so a header moved away is gone from here too.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${folder})
  foreach(header ${headers})
    get_filename_component(file ${header} NAME)
    file(CREATE_LINK ${header} ${root}/${folder}/${file} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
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
