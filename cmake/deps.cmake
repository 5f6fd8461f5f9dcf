# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
# Each is wrapped in an imported target named qel::<name> so modules link by name.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
find_package(Boost 1.74 REQUIRED)

pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)

add_library(qel::zookeeper INTERFACE IMPORTED)
target_compile_definitions(qel::zookeeper INTERFACE THREADED)
target_include_directories(qel::zookeeper INTERFACE /usr/include/zookeeper)
target_link_libraries(qel::zookeeper INTERFACE zookeeper_mt)

# The profiling endpoints: gperftools' CPU profiler, and tcmalloc as the allocator for heap
# profiles. The sanitizers bring allocators of their own, so their builds (the fuzzers' too)
# leave tcmalloc out (the heap endpoint then serves no sample).
add_library(qel::profiler INTERFACE IMPORTED)
target_link_libraries(qel::profiler INTERFACE PkgConfig::PROFILER)
if(NOT QEL_SANITIZE AND NOT QEL_BUILD_FUZZERS)
  target_link_libraries(qel::profiler INTERFACE PkgConfig::TCMALLOC)
endif()

add_library(qel::boost INTERFACE IMPORTED)
target_link_libraries(qel::boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qel::boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
