# Included by this folder's CMakeLists.txt: gateway's handleAMI.
if(NOT BRIDGEWATCH_ONLY)
  add_library(amiapp_handle_ami handle_ami.cpp)
  target_link_libraries(amiapp_handle_ami PUBLIC amiproto netx PRIVATE sendstatus mysqldb
                                                 amimodel_extension utils lfshook)

  include(${PROJECT_SOURCE_DIR}/tests/support/db_test.cmake)
  add_db_test(amiapp_handle_ami_test SOURCES handle_ami_test.cpp
              LIBS amiapp_handle_ami amiapp_testing gateway_testing)
endif()
