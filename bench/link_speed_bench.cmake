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

# link_speed_bench --no-sync runs gorvans with this library preloaded.
add_library(no_sync_preload SHARED ${CMAKE_CURRENT_LIST_DIR}/no_sync_preload.cpp)
set_target_properties(no_sync_preload PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(link_speed_bench no_sync_preload)
target_compile_definitions(link_speed_bench PRIVATE
                           GW_NO_SYNC_PRELOAD="$<TARGET_FILE:no_sync_preload>")
