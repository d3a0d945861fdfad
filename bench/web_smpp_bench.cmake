gw_add_bench(web_smpp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_smpp_bench.cpp
             LIBS test_support platform_os)
target_compile_definitions(web_smpp_bench PRIVATE GW_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
if(TARGET gorvans)
  add_dependencies(web_smpp_bench gorvans oskelt kemblat)
endif()
