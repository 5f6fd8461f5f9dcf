# qel_check_layering(NAME DEP...): fails the configuration when module NAME names a module that
# comes after it (or itself) in QEL_MODULES (src/CMakeLists.txt): dependencies point one way,
# from a module to the ones listed before it. Names that are not modules (system libraries,
# imported targets) are not checked.
function(qel_check_layering name)
  if(NOT DEFINED QEL_MODULES)
    return()
  endif()
  list(FIND QEL_MODULES ${name} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "Module '${name}' is not listed in QEL_MODULES (src/CMakeLists.txt).")
  endif()
  foreach(dep IN LISTS ARGN)
    list(FIND QEL_MODULES ${dep} at)
    if(at EQUAL -1)
      continue()
    endif()
    if(NOT at LESS own)
      message(FATAL_ERROR
        "Layering: module '${name}' may not depend on '${dep}', which is not listed before it "
        "in QEL_MODULES (src/CMakeLists.txt). Move the shared code down to a module both may "
        "use, or invert the dependency behind an interface.")
    endif()
  endforeach()
endfunction()

# qel_module(NAME SOURCES ... DEPS ...): one library per module under src/<NAME>,
# public headers in src/<NAME>/include/<NAME>/, implementation private. Its DEPS and
# PRIVATE_DEPS may name only modules listed before it in QEL_MODULES (checked at configure time).
function(qel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qel_check_layering(${name} ${M_DEPS} ${M_PRIVATE_DEPS})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# qel_test(NAME TIER SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
# TIER is unit (no servers), integration (real servers from scripts/test-servers.sh) or e2e.
function(qel_test name tier)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qeltest GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${tier} TIMEOUT ${T_TIMEOUT})
endfunction()

# qel_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark binary (not run by the tests).
function(qel_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(QEL_BUILD_BENCHMARKS)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  endif()
endfunction()
