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

# Tests that run inside a private network namespace, which their own main
# enters, so that port 23, the UDP ports and 127.0.0.0/8 are theirs alone.
function(private_network_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} private_network_main.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tarvo::internal network_sensor ${ARG_LIBRARIES} GTest::gtest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${FTBRIDGE_TEST_TIMEOUT} LABELS threaded)
endfunction()

private_network_test(tarvo_socket_tests
  SOURCES tarvo_socket_handler_test.cpp tarvo_socket_driver_test.cpp)
# Signals and hang-ups on the serial and network transports.
private_network_test(protocol_interrupted_transport_tests
  SOURCES interrupted_transport_test.cpp
  LIBRARIES newer_sensor_pty gen0_sensor periodic_signal test_emulation)
# A driver and a Bus destroyed while each serial and network interface streams.
private_network_test(protocol_teardown_tests
  SOURCES teardown_while_streaming_test.cpp
  LIBRARIES newer_sensor_pty gen0_sensor)
# A child process started while each serial and network driver holds its transport.
private_network_test(protocol_child_process_tests
  SOURCES child_process_test.cpp
  LIBRARIES newer_sensor_pty gen0_sensor child_process GTest::gmock)
# What a tare reports on each serial and network transport.
private_network_test(protocol_tare_outcome_tests
  SOURCES tare_outcome_test.cpp
  LIBRARIES newer_sensor_pty gen0_sensor)
