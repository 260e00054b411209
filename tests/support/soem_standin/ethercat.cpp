// The stand-in master for tests. It answers as SOEM 1.4.0 does wherever its
// callers can tell: the state requests of the bus scan and the mapping, the
// mapping's own mailbox reads (whose aborts wait in the error list), one
// shared error text ending in a newline, and an ecx_init that succeeds on a
// name that is no interface. Simulated buses attached by interface name serve
// the master in-process; on an interface without one, the master opens a
// packet socket there, as SOEM does, and reaches a slave double in another
// process (packet_link.hpp).

#include "ethercat.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "packet_link.hpp"
#include "simulated_bus.hpp"

namespace soem_standin {
namespace {

// The error text is one buffer shared by every caller, as in the real library.
constexpr std::size_t kErrorTextSize = 160;
char errorText[kErrorTextSize];
char emptyText[1] = "";

// A descriptor closed with the port that holds it.
class PortDescriptor {
 public:
  PortDescriptor() = default;
  explicit PortDescriptor(int fd) : fd_(fd) {}
  PortDescriptor(PortDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PortDescriptor& operator=(PortDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~PortDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the stand-in keeps for a port it opened: the shipped declaration of
// the port carries nothing of the stand-in's but its socket.
struct PortState {
  SimulatedBus* bus = nullptr;
  bool pendingExchange = false;
  // The port on a real interface, when no simulated bus is attached.
  std::unique_ptr<ethercat_link::PacketLink> link;
  // On a simulated bus, the descriptor that takes the place of 1.4.0's
  // packet socket: it is open while the port is and, like 1.4.0's, not
  // close-on-exec.
  PortDescriptor placeholder;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, SimulatedBus*> buses;
  std::map<const ecx_portt*, PortState> ports;
};

// Never destroyed: a driver that a program's exit destroys still closes its
// port through it.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// The state of an open port, or nullptr. Entries are made and erased only by
// ecx_init and ecx_close, which the handlers never run beside other calls on
// the same port, so the pointer stays valid for the call that asked.
PortState* portOf(ecx_contextt* context) {
  if (context == nullptr || context->port == nullptr) {
    return nullptr;
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto found = r.ports.find(context->port);
  return found == r.ports.end() ? nullptr : &found->second;
}

SimulatedBus* busOf(ecx_contextt* context) {
  PortState* port = portOf(context);
  return port == nullptr ? nullptr : port->bus;
}

ethercat_link::PacketLink* linkOf(ecx_contextt* context) {
  PortState* port = portOf(context);
  return port == nullptr ? nullptr : port->link.get();
}

void closePort(ecx_portt* port) {
  Registry& r = registry();
  std::unique_ptr<ethercat_link::PacketLink> link;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.ports.find(port);
    if (found == r.ports.end()) {
      return;
    }
    link = std::move(found->second.link);
    r.ports.erase(found);
  }
  // Closed outside the registry's lock: the link joins its receiver.
}

int slaveCount(ecx_contextt* context) {
  return context->slavecount != nullptr ? *context->slavecount : 0;
}

SimulatedSlave* slaveOn(SimulatedBus* bus, ecx_contextt* context, uint16 slave) {
  if (bus == nullptr || slave == 0 || slave > slaveCount(context) || slave > bus->slaves.size()) {
    return nullptr;
  }
  return bus->slaves[slave - 1];
}

SimulatedSlave* slaveOf(ecx_contextt* context, uint16 slave) {
  return slaveOn(busOf(context), context, slave);
}

void record(ecx_contextt* context, const char* function, int timeout, uint16 slave = 0,
            uint16 index = 0, uint8 subindex = 0) {
  if (SimulatedBus* bus = busOf(context)) {
    bus->recordCall({function, timeout, slave, index, subindex});
  }
}

void addError(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex,
              ec_err_type kind, uint32 abortCode) {
  ec_eringt* ring = context->elist;
  if (ring == nullptr) {
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  ec_errort& entry = ring->Error[ring->head];
  entry.Time.sec = static_cast<uint32>(us / 1000000);
  entry.Time.usec = static_cast<uint32>(us % 1000000);
  entry.Signal = TRUE;
  entry.Slave = slave;
  entry.Index = index;
  entry.SubIdx = subindex;
  entry.Etype = kind;
  entry.AbortCode = static_cast<int32>(abortCode);
  ring->head = static_cast<int16>((ring->head + 1) % (EC_MAXELIST + 1));
  if (ring->head == ring->tail) {  // full: the oldest entry goes
    ring->tail = static_cast<int16>((ring->tail + 1) % (EC_MAXELIST + 1));
  }
  if (context->ecaterror != nullptr) {
    *context->ecaterror = TRUE;
  }
}

uint16 waitForState(ecx_contextt* context, uint16 slave, uint16 state, int timeout) {
  SimulatedSlave* target = slaveOf(context, slave);
  if (target == nullptr) {
    return 0;
  }
  const uint16 reported = target->waitForState(state, std::chrono::microseconds(timeout));
  context->slavelist[slave].state = reported;
  return reported;
}

// The mapping reads each slave's PDO assignments over its mailbox; a refusal
// is only queued in the error list.
void readPdoAssignments(ecx_contextt* context, uint16 slave) {
  SimulatedSlave* target = slaveOf(context, slave);
  if (target == nullptr) {
    return;
  }
  for (const uint16 index : {uint16{ECT_SDO_RXPDOASSIGN}, uint16{ECT_SDO_TXPDOASSIGN}}) {
    std::vector<uint8> value;
    const SdoOutcome outcome = target->upload(index, 0, value);
    if (outcome.abortCode != 0) {
      addError(context, slave, index, 0, EC_ERR_TYPE_SDO_ERROR, outcome.abortCode);
    }
  }
}

}  // namespace

void attachSimulatedBus(const std::string& interfaceName, SimulatedBus* bus) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().buses[interfaceName] = bus;
}

void detachSimulatedBus(const std::string& interfaceName) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().buses.erase(interfaceName);
}

}  // namespace soem_standin

using soem_standin::SimulatedBus;
using soem_standin::SimulatedSlave;

extern "C" {

int ecx_init(ecx_contextt* context, const char* ifname) {
  if (context == nullptr || context->port == nullptr || ifname == nullptr) {
    return 0;
  }
  SimulatedBus* bus = nullptr;
  {
    auto& registry = soem_standin::registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.buses.find(ifname);
    if (found != registry.buses.end()) {
      bus = found->second;
    }
  }
  soem_standin::closePort(context->port);
  context->port->sockhandle = -1;
  soem_standin::PortState port;
  port.bus = bus;
  // A real interface without a simulated bus: a port on it, which needs
  // CAP_NET_RAW; without that right ecx_init fails, as 1.4.0's does.
  if (bus == nullptr && if_nametoindex(ifname) != 0) {
    port.link = ethercat_link::PacketLink::open(ifname);
    if (!port.link) {
      return 0;
    }
    port.bus = &port.link->bus();
    context->port->sockhandle = port.link->descriptor();
  } else {
    // Like 1.4.0's socket(PF_PACKET, SOCK_RAW, ...): no SOCK_CLOEXEC.
    port.placeholder = soem_standin::PortDescriptor(::socket(AF_UNIX, SOCK_DGRAM, 0));
    if (port.placeholder.get() < 0) {
      return 0;
    }
    context->port->sockhandle = port.placeholder.get();
  }
  // 1.4.0 does not check the interface lookup: an unknown name opens a port
  // that reaches no slave, and the call still succeeds.
  if (port.bus != nullptr) {
    port.bus->portsOpened++;
  }
  {
    auto& registry = soem_standin::registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.ports[context->port] = std::move(port);
  }
  return 1;
}

void ecx_close(ecx_contextt* context) {
  if (context == nullptr || context->port == nullptr) {
    return;
  }
  SimulatedBus* bus = soem_standin::busOf(context);
  if (bus != nullptr) {
    bus->portsClosed++;
  }
  soem_standin::closePort(context->port);
}

int ecx_config_init(ecx_contextt* context, uint8 /*usetable*/) {
  if (context == nullptr || context->slavelist == nullptr || context->slavecount == nullptr ||
      context->grouplist == nullptr) {
    return 0;
  }
  *context->slavecount = 0;
  std::memset(context->slavelist, 0, sizeof(ec_slavet) * static_cast<std::size_t>(context->maxslave));
  std::memset(context->grouplist, 0, sizeof(ec_groupt) * static_cast<std::size_t>(context->maxgroup));
  for (int group = 0; group < context->maxgroup; ++group) {
    context->grouplist[group].logstartaddr = static_cast<uint32>(group) << EC_LOGGROUPOFFSET;
  }
  if (ethercat_link::PacketLink* link = soem_standin::linkOf(context)) {
    link->scan();
  }
  SimulatedBus* bus = soem_standin::busOf(context);
  if (bus == nullptr || bus->slaves.empty()) {
    return 0;
  }
  int count = static_cast<int>(bus->slaves.size());
  if (count > context->maxslave - 1) {
    count = context->maxslave - 1;
  }
  *context->slavecount = count;
  // Every slave is reset to INIT (acknowledging any error) before the scan.
  for (int i = 1; i <= count; ++i) {
    bus->slaves[static_cast<std::size_t>(i - 1)]->requestState(EC_STATE_INIT | EC_STATE_ACK);
  }
  for (int i = 1; i <= count; ++i) {
    ec_slavet& entry = context->slavelist[i];
    SimulatedSlave* slave = bus->slaves[static_cast<std::size_t>(i - 1)];
    entry.configadr = static_cast<uint16>(0x1000 + i);
    entry.Obytes = slave->outputBytes();
    entry.Obits = static_cast<uint16>(entry.Obytes * 8);
    entry.Ibytes = slave->inputBytes();
    entry.Ibits = static_cast<uint16>(entry.Ibytes * 8);
    std::snprintf(entry.name, sizeof(entry.name), "simulated slave %d", i);
    const auto slaveNumber = static_cast<uint16>(i);
    soem_standin::waitForState(context, slaveNumber, EC_STATE_INIT, EC_TIMEOUTSTATE);
    if (context->manualstatechange == 0) {
      slave->requestState(EC_STATE_PRE_OP | EC_STATE_ACK);
      soem_standin::waitForState(context, slaveNumber, EC_STATE_PRE_OP, EC_TIMEOUTSTATE);
    }
  }
  return count;
}

int ecx_config_map_group(ecx_contextt* context, void* pIOmap, uint8 group) {
  if (context == nullptr || pIOmap == nullptr || soem_standin::slaveCount(context) <= 0 ||
      group >= context->maxgroup) {
    return 0;
  }
  auto* image = static_cast<uint8*>(pIOmap);
  const int count = soem_standin::slaveCount(context);
  const auto inGroup = [&](int i) { return group == 0 || context->slavelist[i].group == group; };
  ec_groupt& entry = context->grouplist[group];
  entry.outputsWKC = 0;
  entry.inputsWKC = 0;
  for (int i = 1; i <= count; ++i) {
    if (inGroup(i)) {
      soem_standin::readPdoAssignments(context, static_cast<uint16>(i));
    }
  }
  // Outputs of all slaves first, then their inputs, as one logical image.
  uint32 offset = 0;
  for (int i = 1; i <= count; ++i) {
    ec_slavet& slave = context->slavelist[i];
    if (!inGroup(i) || slave.Obytes == 0) {
      continue;
    }
    slave.outputs = image + offset;
    offset += slave.Obytes;
    entry.outputsWKC++;
  }
  entry.outputs = image;
  entry.Obytes = offset;
  entry.inputs = image + offset;
  for (int i = 1; i <= count; ++i) {
    ec_slavet& slave = context->slavelist[i];
    if (!inGroup(i)) {
      continue;
    }
    if (slave.Ibytes > 0) {
      slave.inputs = image + offset;
      offset += slave.Ibytes;
      entry.inputsWKC++;
    }
    SimulatedSlave* target = soem_standin::slaveOf(context, static_cast<uint16>(i));
    if (context->manualstatechange == 0 && target != nullptr) {
      target->requestState(EC_STATE_SAFE_OP);
    }
  }
  entry.Ibytes = offset - entry.Obytes;
  std::memset(image, 0, offset);
  return static_cast<int>(offset);
}

boolean ecx_configdc(ecx_contextt* context) {
  return soem_standin::busOf(context) != nullptr ? TRUE : FALSE;
}

int ecx_writestate(ecx_contextt* context, uint16 slave) {
  if (soem_standin::busOf(context) == nullptr) {
    return 0;
  }
  if (slave == 0) {  // slave 0 addresses every slave with the master record's state
    const int count = soem_standin::slaveCount(context);
    int answered = 0;
    for (int i = 1; i <= count; ++i) {
      if (SimulatedSlave* target = soem_standin::slaveOf(context, static_cast<uint16>(i))) {
        target->requestState(context->slavelist[0].state);
        ++answered;
      }
    }
    return answered;
  }
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr) {
    return 0;
  }
  target->requestState(context->slavelist[slave].state);
  return 1;
}

int ecx_readstate(ecx_contextt* context) {
  const int count = soem_standin::slaveCount(context);
  uint16 lowest = 0xFF;
  for (int i = 1; i <= count; ++i) {
    SimulatedSlave* slave = soem_standin::slaveOf(context, static_cast<uint16>(i));
    if (slave == nullptr) {
      return 0;
    }
    context->slavelist[i].state = slave->readState();
    const auto plain = static_cast<uint16>(context->slavelist[i].state & 0x0F);
    if (plain < lowest) {
      lowest = plain;
    }
  }
  if (count > 0) {
    context->slavelist[0].state = lowest;
  }
  return count > 0 ? lowest : 0;
}

uint16 ecx_statecheck(ecx_contextt* context, uint16 slave, uint16 reqstate, int timeout) {
  soem_standin::record(context, "ecx_statecheck", timeout, slave);
  return soem_standin::waitForState(context, slave, reqstate, timeout);
}

int ecx_send_processdata(ecx_contextt* context) {
  soem_standin::PortState* port = soem_standin::portOf(context);
  if (port == nullptr || port->bus == nullptr) {
    return 0;
  }
  port->pendingExchange = true;
  return 1;
}

int ecx_receive_processdata(ecx_contextt* context, int timeout) {
  soem_standin::record(context, "ecx_receive_processdata", timeout);
  soem_standin::PortState* port = soem_standin::portOf(context);
  if (port == nullptr || port->bus == nullptr || !port->pendingExchange) {
    return EC_NOFRAME;
  }
  port->pendingExchange = false;
  if (port->link) {
    return port->link->exchangeProcessData(*context, timeout);
  }
  int wkc = 0;
  const int count = soem_standin::slaveCount(context);
  for (int i = 1; i <= count; ++i) {
    SimulatedSlave* slave = soem_standin::slaveOn(port->bus, context, static_cast<uint16>(i));
    if (slave != nullptr && context->slavelist[i].inputs != nullptr) {
      wkc += slave->exchangeProcessData(context->slavelist[i].outputs, context->slavelist[i].inputs);
    }
  }
  return wkc;
}

int ecx_SDOread(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex, boolean /*CA*/,
                int* psize, void* p, int timeout) {
  soem_standin::record(context, "ecx_SDOread", timeout, slave, index, subindex);
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr || psize == nullptr || p == nullptr) {
    return 0;
  }
  std::vector<uint8> value;
  const soem_standin::SdoOutcome outcome = target->upload(index, subindex, value);
  if (outcome.abortCode != 0) {
    soem_standin::addError(context, slave, index, subindex, EC_ERR_TYPE_SDO_ERROR,
                           outcome.abortCode);
    return outcome.workingCounter;
  }
  if (outcome.workingCounter <= 0) {
    return outcome.workingCounter;
  }
  if (value.size() > static_cast<std::size_t>(*psize)) {
    soem_standin::addError(context, slave, index, subindex, EC_ERR_TYPE_PACKET_ERROR, 0);
    return 0;  // nothing copied: the caller's buffer is too small
  }
  std::memcpy(p, value.data(), value.size());
  *psize = static_cast<int>(value.size());
  return outcome.workingCounter;
}

int ecx_SDOwrite(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex, boolean /*CA*/,
                 int psize, void* p, int timeout) {
  soem_standin::record(context, "ecx_SDOwrite", timeout, slave, index, subindex);
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr || p == nullptr || psize < 0) {
    return 0;
  }
  const auto* bytes = static_cast<const uint8*>(p);
  const std::vector<uint8> value(bytes, bytes + psize);
  const soem_standin::SdoOutcome outcome = target->download(index, subindex, value);
  if (outcome.abortCode != 0) {
    soem_standin::addError(context, slave, index, subindex, EC_ERR_TYPE_SDO_ERROR,
                           outcome.abortCode);
  }
  return outcome.workingCounter;
}

char* ecx_elist2string(ecx_contextt* context) {
  if (context == nullptr || context->elist == nullptr) {
    return soem_standin::emptyText;
  }
  ec_eringt* ring = context->elist;
  if (ring->head == ring->tail) {
    if (context->ecaterror != nullptr) {
      *context->ecaterror = FALSE;
    }
    return soem_standin::emptyText;
  }
  const ec_errort entry = ring->Error[ring->tail];
  ring->Error[ring->tail].Signal = FALSE;
  ring->tail = static_cast<int16>((ring->tail + 1) % (EC_MAXELIST + 1));
  char* text = soem_standin::errorText;
  const std::size_t size = sizeof(soem_standin::errorText);
  if (entry.Etype == EC_ERR_TYPE_PACKET_ERROR) {
    std::snprintf(text, size, "Time %u.%06u slave %u SDO 0x%04X:%02X larger than the buffer\n",
                  static_cast<unsigned>(entry.Time.sec), static_cast<unsigned>(entry.Time.usec),
                  static_cast<unsigned>(entry.Slave), static_cast<unsigned>(entry.Index),
                  static_cast<unsigned>(entry.SubIdx));
  } else {
    std::snprintf(text, size, "Time %u.%06u slave %u SDO 0x%04X:%02X aborted, code 0x%08X\n",
                  static_cast<unsigned>(entry.Time.sec), static_cast<unsigned>(entry.Time.usec),
                  static_cast<unsigned>(entry.Slave), static_cast<unsigned>(entry.Index),
                  static_cast<unsigned>(entry.SubIdx), static_cast<unsigned>(entry.AbortCode));
  }
  return text;
}

}  // extern "C"
