# gorvans against Kannel on the main road (bench/README.md); a plain program,
# not a Google Benchmark one: it runs both gateways alternately and prints a
# table of medians.
add_executable(link_speed_bench ${CMAKE_CURRENT_LIST_DIR}/link_speed_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/smpp_sink.cpp)
set_target_properties(link_speed_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(link_speed_bench PRIVATE test_support platform_os sulmo Threads::Threads)
if(TARGET gorvans)
  add_dependencies(link_speed_bench gorvans oskelt kemblat)
endif()
