gw_add_bench(web_accept_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_accept_bench.cpp
             LIBS test_support platform_os)
if(TARGET gorvans AND TARGET plenko)
  add_dependencies(web_accept_bench gorvans plenko)
endif()
