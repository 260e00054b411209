// Runs a whole driver of each sensor generation against the simulated
// EtherCAT bus and prints the frames it reads.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>

#include "simulated_ether_cat_sensor.hpp"
#include "tarvo/tarvo_driver.hpp"

namespace {

// The network attaches its bus under this name, and the config names the same interface, so the
// driver is pointed at the simulated bus.
constexpr const char* kInterface = "lo";
constexpr int kFramesToPrint = 5;
constexpr std::chrono::milliseconds kReadPeriod{20};

// Joins the JSON as plain strings with no escaping, so the names must hold no quotes, and
// sensorParams must already be a JSON object.
void writeConfig(const std::string& path, const std::string& interfaceName,
                 const std::string& sensorParams) {
  std::ofstream out(path);
  out << "{\"driver_config\": {\"product_name\": \"FT\", \"serial_number\": \"SN\","
      << " \"communication_interface_name\": \"" << interfaceName << "\","
      << " \"communication_interface_params\": {\"network_interface\": \"" << kInterface
      << "\"}, \"sensor_operation_params\": " << sensorParams << "}}\n";
}

// Returns 1 if any driver step throws and 0 otherwise, removing the config file either way. The
// network is declared after the sensor, so it detaches before the sensor is destroyed.
int run(ethercat_slave::Generation generation, const std::string& interfaceName,
        const std::string& sensorParams, const std::string& directory) {
  ethercat_slave::SimulatedEtherCatSensor sensor(generation);
  ethercat_slave::Sample sample;
  sample.wrench[0] = 1.0f;
  sample.wrench[1] = -2.0f;
  sample.wrench[2] = 30.0f;
  sample.temperature = 24.5f;
  sample.acceleration[2] = 1.0f;
  sensor.setSample(sample);
  ethercat_slave::SimulatedEtherCatNetwork network(kInterface, {&sensor});

  const std::string path = directory + "/" + interfaceName + ".json";
  writeConfig(path, interfaceName, sensorParams);
  try {
    tarvo::TarvoDriver driver(path);
    driver.configure();
    driver.activate();
    for (int i = 0; i < kFramesToPrint; ++i) {
      const tarvo::SensorFrame frame = driver.readFrameFromBuffer();
      std::printf("%s frame %d: status %u fx %.3f fy %.3f fz %.3f tx %.3f ty %.3f tz %.3f "
                  "timestamp %u temperature %.2f acceleration z %.3f\n",
                  interfaceName.c_str(), i, frame.status, frame.wrench.fx, frame.wrench.fy,
                  frame.wrench.fz, frame.wrench.tx, frame.wrench.ty, frame.wrench.tz,
                  frame.timestamp, frame.temperature, frame.acceleration.z);
      // Spreads the five reads over about 100 ms.
      std::this_thread::sleep_for(kReadPeriod);
    }
    driver.deactivate();
    driver.shutdown();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", interfaceName.c_str(), error.what());
    std::remove(path.c_str());
    return 1;
  }
  std::remove(path.c_str());
  return 0;
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so this must be a writable array.
  char pattern[] = "/tmp/ethercat-slave-demo-XXXXXX";
  const char* directory = mkdtemp(pattern);
  if (directory == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = run(ethercat_slave::Generation::gen0, "CANopen_over_EtherCAT_gen0",
                   "{\"sinc_length\": 64}", directory);
  // The results are OR-ed, so the exit status is 1 if either run failed; the second run goes ahead
  // even when the first one failed.
  status |= run(ethercat_slave::Generation::genA, "CANopen_over_EtherCAT",
                "{\"app_mode\": 2, \"app_submode\": 4}", directory);
  // This succeeds only because each run removed its own config file.
  rmdir(directory);
  return status;
}
