#pragma once

// A simulated sensor on each serial and network transport, with the driver
// configuration file that names it; the network one needs a private
// network namespace.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "gen0_test_support.hpp"
#include "newer_sensor/pty_newer_sensor.hpp"
#include "protocol_test_support.hpp"
#include "socket_test_support.hpp"

namespace tarvo::test {

struct TransportPeer {
  virtual ~TransportPeer() = default;
  TempDir dir;
  std::string configPath;
};

// "Tarvo_Binary" on a pseudo-terminal.
struct NewerSerialPeer : TransportPeer {
  explicit NewerSerialPeer(int appMode = 0, int appSubmode = 8) {
    protocol_test::NewerConfig values;
    values.comPort = sensor.slavePath();
    values.appMode = appMode;
    values.appSubmode = appSubmode;
    configPath = (dir.path / "driver.json").string();
    protocol_test::writeConfigFile(configPath, values);
  }
  newer_sensor::PtyNewerSensor sensor;
};

// "Tarvo_Binary_gen0" on a pseudo-terminal.
struct Gen0SerialPeer : TransportPeer {
  explicit Gen0SerialPeer(int sincLength = 256) {
    sensor.setParameterReply(
        tarvo_sim::Gen0SensorSimulator::parameterLine({"1234", "a", "b", "FT-Gen0-Sim"}));
    Gen0Settings settings;
    settings.sincLength = sincLength;
    configPath = dir.write("driver.json", gen0Configuration(sensor.devicePath(), settings));
  }
  tarvo_sim::Gen0SensorSimulator sensor;
};

// "Tarvo_Socket": TCP commands and UDP frames on loopback.
struct NetworkPeer : TransportPeer {
  explicit NetworkPeer(int appSubmode = 5) {
    sensor.setUdpTarget("127.0.0.1", kHostPort);
    SocketSettings settings;
    settings.appSubmode = appSubmode;
    configPath = dir.write("driver.json", socketConfiguration(settings));
  }
  tarvo_sim::NetworkSensorSimulator sensor;
};

// One interface of a test table: its name and the peer a case runs against.
struct TransportCase {
  const char* interfaceName;
  std::function<std::unique_ptr<TransportPeer>()> makePeer;
};

inline void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.interfaceName; }

}  // namespace tarvo::test
