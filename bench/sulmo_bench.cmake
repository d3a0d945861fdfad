gw_add_bench(sulmo_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sulmo_bench.cpp LIBS sulmo_impl)
