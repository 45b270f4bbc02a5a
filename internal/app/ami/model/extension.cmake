# Included by this folder's CMakeLists.txt (gateway builds only).
add_library(amimodel_extension extension.cpp)
target_link_libraries(amimodel_extension PUBLIC sqlx)
