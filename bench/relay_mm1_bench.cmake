# The relay's MM1 road under load (bench/README.md); a plain program, not a
# Google Benchmark one: it runs plenko and gorvans and prints a table of
# medians.
add_executable(relay_mm1_bench ${CMAKE_CURRENT_LIST_DIR}/relay_mm1_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/smpp_sink.cpp)
set_target_properties(relay_mm1_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(relay_mm1_bench PRIVATE test_support gwcore platform_os plenkodll
                      Threads::Threads)
if(TARGET gorvans AND TARGET plenko)
  add_dependencies(relay_mm1_bench gorvans plenko oskelt kemblat)
endif()
