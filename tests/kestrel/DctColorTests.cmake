# Tests of the DCT and the colour transforms; included from this folder's CMakeLists.txt.
add_executable(kestrel_dct_color_tests
  ${CMAKE_CURRENT_LIST_DIR}/DctTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ColorTransformTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DctReferenceTest.cpp)
target_link_libraries(kestrel_dct_color_tests PRIVATE kestrel test_support GTest::gtest_main)
gtest_discover_tests(kestrel_dct_color_tests)
