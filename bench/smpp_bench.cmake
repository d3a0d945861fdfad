gw_add_bench(smpp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/smpp_bench.cpp LIBS oskelt_impl)
