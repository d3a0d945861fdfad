# The relay's mail-in road under load (bench/README.md); a plain program,
# not a Google Benchmark one: it runs plenko and prints a table of medians.
add_executable(mail_in_bench ${CMAKE_CURRENT_LIST_DIR}/mail_in_bench.cpp)
set_target_properties(mail_in_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
target_link_libraries(mail_in_bench PRIVATE test_support gwcore platform_os Threads::Threads)
if(TARGET plenko)
  add_dependencies(mail_in_bench plenko)
endif()
