gw_add_bench(group_commit_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_commit_bench.cpp LIBS gwcore)
