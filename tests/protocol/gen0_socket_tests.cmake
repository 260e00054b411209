include(GoogleTest)

# The first-generation serial and the network handler tests. Both run reader
# threads; the network tests enter a private network namespace themselves.
add_executable(tarvo_binary_gen0_tests
  tarvo_binary_gen0_handler_test.cpp
  tarvo_binary_gen0_driver_test.cpp)
target_include_directories(tarvo_binary_gen0_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarvo_binary_gen0_tests PRIVATE
  tarvo::internal gen0_sensor GTest::gtest GTest::gtest_main)
gtest_discover_tests(tarvo_binary_gen0_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${FTBRIDGE_TEST_TIMEOUT} LABELS threaded)

add_executable(tarvo_socket_tests
  tarvo_socket_handler_test.cpp
  tarvo_socket_driver_test.cpp
  private_network_main.cpp)
target_include_directories(tarvo_socket_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarvo_socket_tests PRIVATE
  tarvo::internal network_sensor GTest::gtest)
gtest_discover_tests(tarvo_socket_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${FTBRIDGE_TEST_TIMEOUT} LABELS threaded)

# Signals and hang-ups on the serial and network transports; the network
# cases need the private namespace.
add_executable(protocol_interrupted_transport_tests
  interrupted_transport_test.cpp
  private_network_main.cpp)
target_include_directories(protocol_interrupted_transport_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(protocol_interrupted_transport_tests PRIVATE
  tarvo::internal newer_sensor_pty gen0_sensor network_sensor periodic_signal GTest::gtest)
gtest_discover_tests(protocol_interrupted_transport_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${FTBRIDGE_TEST_TIMEOUT} LABELS threaded)

# A driver and a Bus destroyed while each serial and network interface streams.
add_executable(protocol_teardown_tests
  teardown_while_streaming_test.cpp
  private_network_main.cpp)
target_include_directories(protocol_teardown_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(protocol_teardown_tests PRIVATE
  tarvo::internal newer_sensor_pty gen0_sensor network_sensor GTest::gtest)
gtest_discover_tests(protocol_teardown_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${FTBRIDGE_TEST_TIMEOUT} LABELS threaded)
