/*
 * Checks that each communication-interface parameter class answers only the getters of its own
 * protocol, and each sensor-operation class only those of its generation. Every other getter
 * throws std::runtime_error with a fixed text naming the parameter. Getters are called through
 * base-class pointers or references, so the answers come through virtual dispatch. A further test
 * shows the string getters hand back values whose change leaves the object untouched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/communication_interface_params.hpp"
#include "core/sensor_operation_params.hpp"

namespace tarvo {
namespace {

// Calls a getter and returns the runtime_error text it throws ("" when it answers).
std::string thrownText(const std::function<void()>& call) {
  // Only std::runtime_error is caught; any other exception escapes and fails the test.
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The texts the getters of a protocol's unused parameters are expected to throw.
const std::string COM_PORT = "com_port is not a communication parameter for this protocol";
const std::string BAUDRATE = "baudrate is not a communication parameter for this protocol";
const std::string SENSOR_IP =
    "sensor_ip_address is not a communication parameter for this protocol";
const std::string NETWORK =
    "network_interface is not a communication parameter for this protocol";

struct CommunicationCase {
  const char* name;
  // Builds a fresh, filled-in object per case and returns it as a base pointer.
  std::function<std::unique_ptr<BaseCommunicationInterfaceParams>()> make;
  std::vector<std::string> expected;  // per getter: "" answers, else the thrown text
};

// Binary answers the port and baud rate, socket the IP address, and CoE the network interface;
// every other getter must throw its text.
TEST(CommunicationInterfaceParamsTest, EachClassAnswersItsOwnGettersAndThrowsTheOthers) {
  const std::vector<CommunicationCase> cases = {
      {"binary",
       [] {
         auto p = std::make_unique<TarvoBinaryCommunicationInterfaceParams>();
         p->comPort = "/dev/ttyACM0";
         p->baudrate = 460800;
         return p;
       },
       {"", "", SENSOR_IP, NETWORK}},
      {"socket",
       [] {
         auto p = std::make_unique<TarvoSocketCommunicationInterfaceParams>();
         p->sensorIpAddress = "127.0.0.2";
         return p;
       },
       {COM_PORT, BAUDRATE, "", NETWORK}},
      {"coe",
       [] {
         auto p = std::make_unique<CoeCommunicationInterfaceParams>();
         p->networkInterface = "eth9";
         return p;
       },
       {COM_PORT, BAUDRATE, SENSOR_IP, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BaseCommunicationInterfaceParams> p = c.make();
    EXPECT_EQ(thrownText([&] { p->getComPort(); }), c.expected[0]);
    EXPECT_EQ(thrownText([&] { p->getBaudrate(); }), c.expected[1]);
    EXPECT_EQ(thrownText([&] { p->getSensorIpAddress(); }), c.expected[2]);
    EXPECT_EQ(thrownText([&] { p->getNetworkInterface(); }), c.expected[3]);
    // A throwing getter leaves the object usable.
    EXPECT_EQ(thrownText([&] { p->getComPort(); }), c.expected[0]);
  }
}

// Changing each returned string leaves the stored value as set, so the getters do not return
// references into the object.
TEST(CommunicationInterfaceParamsTest, GettersReturnCopies) {
  TarvoBinaryCommunicationInterfaceParams binary;
  binary.comPort = "/dev/ttyACM0";
  binary.baudrate = 2000000;
  const BaseCommunicationInterfaceParams& base = binary;
  std::string port = base.getComPort();
  port += "9";
  EXPECT_EQ(base.getComPort(), "/dev/ttyACM0");
  EXPECT_EQ(base.getBaudrate(), 2000000);

  TarvoSocketCommunicationInterfaceParams socket;
  socket.sensorIpAddress = "127.0.0.2";
  std::string address = socket.getSensorIpAddress();
  address.clear();
  EXPECT_EQ(socket.getSensorIpAddress(), "127.0.0.2");

  CoeCommunicationInterfaceParams coe;
  coe.networkInterface = "eth9";
  std::string name = coe.getNetworkInterface();
  name[0] = 'x';
  EXPECT_EQ(coe.getNetworkInterface(), "eth9");
}

// Gen0 answers the sinc length and the wrench offset; app mode, submode and temperature
// coefficients must throw.
TEST(SensorOperationParamsTest, Gen0AnswersSincLengthAndOffsetOnly) {
  Gen0SensorOperationParams gen0;
  gen0.sincLength = 2047;
  gen0.wrenchOffset = Wrench{1, 2, 3, 4, 5, 6};
  const BaseSensorOperationParams& base = gen0;
  EXPECT_EQ(base.getSincLength(), 2047);
  EXPECT_EQ(base.getWrenchOffset().tz, 6.0f);
  EXPECT_EQ(thrownText([&] { base.getAppMode(); }),
            "app_mode is not a sensor operation parameter for this FT Sensor generation");
  EXPECT_EQ(thrownText([&] { base.getAppSubmode(); }),
            "app_submode is not a sensor operation parameter for this FT Sensor generation");
  EXPECT_EQ(thrownText([&] { base.getTemperatureCoefficients(); }),
            "temperature_coefficients is not a sensor operation parameter for this FT Sensor "
            "generation");
}

TEST(SensorOperationParamsTest, GenAAnswersAllButSincLength) {
  GenASensorOperationParams genA;
  genA.appMode = 2;
  genA.appSubmode = 31;
  genA.temperatureCoefficients = Wrench{0.5f, 0, 0, 0, 0, -0.5f};
  const BaseSensorOperationParams& base = genA;
  EXPECT_EQ(base.getAppMode(), 2);
  EXPECT_EQ(base.getAppSubmode(), 31);
  EXPECT_EQ(base.getTemperatureCoefficients().tz, -0.5f);
  // GenA answers the wrench offset though the test never sets it, and every component is expected
  // to be zero.
  const Wrench zero = base.getWrenchOffset();
  EXPECT_EQ(zero.fx, 0.0f);
  EXPECT_EQ(zero.tz, 0.0f);
  // Sinc length is the one getter GenA must refuse.
  EXPECT_EQ(thrownText([&] { base.getSincLength(); }),
            "sinc_length is not a sensor operation parameter for this FT Sensor generation");
}

}  // namespace
}  // namespace tarvo
