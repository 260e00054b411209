#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// Each getter's default throws: a handler asking for a parameter its
// interface does not have gets a fixed message, never a made-up value.
class BaseCommunicationInterfaceParams {
 public:
  virtual ~BaseCommunicationInterfaceParams() = default;
  virtual std::string getComPort() const;
  virtual std::int32_t getBaudrate() const;
  virtual std::string getSensorIpAddress() const;
  virtual std::string getNetworkInterface() const;
};

class TarvoBinaryCommunicationInterfaceParams : public BaseCommunicationInterfaceParams {
 public:
  std::string getComPort() const override { return comPort; }
  std::int32_t getBaudrate() const override { return baudrate; }

  std::string comPort;
  std::int32_t baudrate = 0;
};

class TarvoSocketCommunicationInterfaceParams : public BaseCommunicationInterfaceParams {
 public:
  std::string getSensorIpAddress() const override { return sensorIpAddress; }

  std::string sensorIpAddress;
};

class CoeCommunicationInterfaceParams : public BaseCommunicationInterfaceParams {
 public:
  std::string getNetworkInterface() const override { return networkInterface; }

  std::string networkInterface;
};

}  // namespace tarvo
