gw_add_bench(web_submit_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_submit_bench.cpp LIBS gwweb)
