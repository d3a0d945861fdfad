gw_add_bench(smpp_link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/smpp_link_bench.cpp
             LIBS test_support gwweb gwcore platform_os)
target_compile_definitions(smpp_link_bench PRIVATE GW_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
if(TARGET gorvans)
  add_dependencies(smpp_link_bench gorvans oskelt kemblat)
endif()
