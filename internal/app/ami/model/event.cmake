# Included by this folder's CMakeLists.txt.
add_library(amimodel_event event.cpp)
target_link_libraries(amimodel_event PUBLIC amiproto)
add_unit_test(event_test SOURCES event_test.cpp LIBS amimodel_event)
