gw_add_bench(encoding_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding_bench.cpp LIBS gwcore)
