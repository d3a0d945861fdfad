gw_add_bench(queue_engine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_engine_bench.cpp LIBS gwlinks)
