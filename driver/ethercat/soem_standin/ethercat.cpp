// The stand-in master: without an attached simulated bus nothing opens, so a
// build without SOEM fails honestly on real interfaces.

#include "ethercat.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simulated_bus.hpp"

namespace soem_standin {
namespace {

// Our own error kinds for the error list.
constexpr int32 kErrorSdoAbort = 1;
// Etype for an SDO upload that did not fit the caller's buffer; ecx_elist2string words it apart
// from an abort.
constexpr int32 kErrorTooBig = 2;
// Size of the per-thread message buffer; snprintf truncates longer texts to fit.
constexpr std::size_t kErrorTextSize = 256;

// Maps interface names to attached buses; the mutex guards every access to the map.
struct Registry {
  std::mutex mutex;
  std::map<std::string, SimulatedBus*> buses;
};

// A function-local static, built on first use, so attach calls find the registry whatever the
// order of static initialization.
Registry& registry() {
  static Registry instance;
  return instance;
}

// The bus is what ecx_init stored in the port: null before a successful init and after ecx_close.
SimulatedBus* busOf(ecx_contextt* context) {
  if (context == nullptr || context->port == nullptr) {
    return nullptr;
  }
  return static_cast<SimulatedBus*>(context->port->simulatedBus);
}

// Slave numbers are 1-based as in the slave list: with 3 slaves, slave 3 is slaves[2], while 0 and
// 4 give null.
SimulatedSlave* slaveOf(ecx_contextt* context, uint16 slave) {
  SimulatedBus* bus = busOf(context);
  if (bus == nullptr || slave == 0 || slave > bus->slaves.size()) {
    return nullptr;
  }
  return bus->slaves[slave - 1];
}

// The count that ecx_config_init wrote; the context itself must not be null.
int slaveCount(ecx_contextt* context) {
  return context->slavecount != nullptr ? *context->slavecount : 0;
}

// Writes the entry at head, then advances head, and raises the context's error flag when it has
// one.
void addError(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex, int32 kind,
              uint32 abortCode) {
  ec_eringt* ring = context->elist;
  if (ring == nullptr) {
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  ec_errort& entry = ring->Error[ring->head];
  entry.Time.sec = us / 1000000;
  entry.Time.usec = us % 1000000;
  entry.Signal = TRUE;
  entry.Slave = slave;
  entry.Index = index;
  entry.SubIdx = subindex;
  entry.Etype = kind;
  entry.AbortCode = static_cast<int32>(abortCode);
  // The ring has EC_MAXELIST + 1 slots and head == tail means empty. When head catches tail, tail
  // moves on, dropping the oldest entry, so at most EC_MAXELIST entries are held.
  ring->head = static_cast<int16>((ring->head + 1) % (EC_MAXELIST + 1));
  if (ring->head == ring->tail) {  // full: the oldest entry goes
    ring->tail = static_cast<int16>((ring->tail + 1) % (EC_MAXELIST + 1));
  }
  // Stays TRUE until ecx_elist2string finds the ring empty.
  if (context->ecaterror != nullptr) {
    *context->ecaterror = TRUE;
  }
}

}  // namespace

// Replaces any bus already attached under the name. The caller keeps ownership, and a port opened
// on the bus keeps its pointer, so the bus must outlive such ports.
void attachSimulatedBus(const std::string& interfaceName, SimulatedBus* bus) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().buses[interfaceName] = bus;
}

// Affects only later ecx_init calls; an open port still holds its pointer.
void detachSimulatedBus(const std::string& interfaceName) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().buses.erase(interfaceName);
}

}  // namespace soem_standin

using soem_standin::SimulatedBus;
using soem_standin::SimulatedSlave;

extern "C" {

// Returns 1 only when a bus is attached under `ifname`, and 0 for every other name.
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
  if (bus == nullptr) {
    return 0;  // no hardware is reached by the stand-in
  }
  context->port->simulatedBus = bus;
  // Cleared so that a receive before the first send finds no frame.
  context->port->pendingExchange = 0;
  // The bus counts opens and closes; ecx_close adds to portsClosed only while a bus is stored.
  bus->portsOpened++;
  return 1;
}

void ecx_close(ecx_contextt* context) {
  SimulatedBus* bus = soem_standin::busOf(context);
  if (bus != nullptr) {
    bus->portsClosed++;
    context->port->simulatedBus = nullptr;
  }
}

// Fills slavelist[1..count] and leaves entry 0 alone. The count is capped at maxslave - 1 because
// index 0 is not a slave: maxslave 5 with 7 bus slaves gives 4.
int ecx_config_init(ecx_contextt* context, uint8 /*usetable*/) {
  SimulatedBus* bus = soem_standin::busOf(context);
  if (bus == nullptr || context->slavelist == nullptr || context->slavecount == nullptr) {
    return 0;
  }
  int count = static_cast<int>(bus->slaves.size());
  if (count > context->maxslave - 1) {
    count = context->maxslave - 1;
  }
  *context->slavecount = count;
  for (int i = 1; i <= count; ++i) {
    ec_slavet& entry = context->slavelist[i];
    std::memset(&entry, 0, sizeof(entry));
    SimulatedSlave* slave = bus->slaves[static_cast<std::size_t>(i - 1)];
    entry.state = slave->readState();
    // Configured addresses run 0x1001, 0x1002, ... by position.
    entry.configadr = static_cast<uint16>(0x1000 + i);
    entry.Obytes = slave->outputBytes();
    entry.Obits = entry.Obytes * 8;
    entry.Ibytes = slave->inputBytes();
    entry.Ibits = entry.Ibytes * 8;
    std::snprintf(entry.name, sizeof(entry.name), "simulated slave %d", i);
  }
  return count;
}

// Needs ecx_config_init first, since it lays out the slaves that call counted. Example: Obytes 2
// and 0, Ibytes 4 and 6 give outputs at 0..1 and inputs at 2 and 6, return 12, outputsWKC 1 and
// inputsWKC 2.
int ecx_config_map_group(ecx_contextt* context, void* pIOmap, uint8 group) {
  if (soem_standin::busOf(context) == nullptr || pIOmap == nullptr ||
      group >= context->maxgroup) {
    return 0;
  }
  auto* image = static_cast<uint8*>(pIOmap);
  const int count = soem_standin::slaveCount(context);
  ec_groupt& entry = context->grouplist[group];
  std::memset(&entry, 0, sizeof(entry));
  // Outputs of all slaves first, then their inputs, as one logical image.
  uint32 offset = 0;
  for (int i = 1; i <= count; ++i) {
    ec_slavet& slave = context->slavelist[i];
    slave.group = group;
    // A slave without outputs still gets a pointer, at the next slave's start.
    slave.outputs = image + offset;
    offset += slave.Obytes;
    if (slave.Obytes > 0) {
      entry.outputsWKC++;
    }
  }
  entry.outputs = image;
  entry.Obytes = offset;
  entry.inputs = image + offset;
  for (int i = 1; i <= count; ++i) {
    ec_slavet& slave = context->slavelist[i];
    slave.inputs = image + offset;
    offset += slave.Ibytes;
    if (slave.Ibytes > 0) {
      entry.inputsWKC++;
    }
  }
  entry.Ibytes = offset - entry.Obytes;
  // Zeroes exactly the mapped bytes, so the image must hold at least the returned size.
  std::memset(image, 0, offset);
  return static_cast<int>(offset);
}

// Reports TRUE whenever a bus is attached; no clocks are set up.
boolean ecx_configdc(ecx_contextt* context) {
  return soem_standin::busOf(context) != nullptr ? TRUE : FALSE;
}

// Requests the state the caller placed in slavelist[slave].state beforehand.
int ecx_writestate(ecx_contextt* context, uint16 slave) {
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr) {
    return 0;
  }
  target->requestState(context->slavelist[slave].state);
  return 1;
}

// Copies each slave's state into the list and returns the lowest low nibble, ignoring the higher
// bits. States 0x08 and 0x14 give 4, which is also written to slavelist[0]. A missing slave
// returns 0, with earlier entries already updated.
int ecx_readstate(ecx_contextt* context) {
  const int count = soem_standin::slaveCount(context);
  uint16 lowest = 0xFF;
  for (int i = 1; i <= count; ++i) {
    SimulatedSlave* slave = soem_standin::slaveOf(context, static_cast<uint16>(i));
    if (slave == nullptr) {
      return 0;
    }
    context->slavelist[i].state = slave->readState();
    // Only the low four bits take part in the minimum.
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
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr) {
    return 0;
  }
  // `timeout` is taken as microseconds. The result, whatever waitForState returns, is stored in
  // the list too.
  const uint16 state = target->waitForState(reqstate, std::chrono::microseconds(timeout));
  context->slavelist[slave].state = state;
  return state;
}

// Only marks an exchange as pending; the data moves in the next receive.
int ecx_send_processdata(ecx_contextt* context) {
  if (soem_standin::busOf(context) == nullptr) {
    return 0;
  }
  context->port->pendingExchange = 1;
  return 1;
}

// Exactly one receive answers each send; a second one gives EC_NOFRAME. The timeout is ignored.
// The working counter sums every mapped slave's exchange.
int ecx_receive_processdata(ecx_contextt* context, int /*timeout*/) {
  if (soem_standin::busOf(context) == nullptr || context->port->pendingExchange == 0) {
    return EC_NOFRAME;
  }
  context->port->pendingExchange = 0;
  int wkc = 0;
  const int count = soem_standin::slaveCount(context);
  for (int i = 1; i <= count; ++i) {
    SimulatedSlave* slave = soem_standin::slaveOf(context, static_cast<uint16>(i));
    if (slave != nullptr && context->slavelist[i].inputs != nullptr) {
      wkc += slave->exchangeProcessData(context->slavelist[i].outputs, context->slavelist[i].inputs);
    }
  }
  return wkc;
}

// `*psize` is the buffer's capacity on entry and the copied length on success. An abort logs an
// error and returns the outcome's working counter, as does a non-positive counter, before any size
// check.
int ecx_SDOread(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex, boolean /*CA*/,
                int* psize, void* p, int /*timeout*/) {
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr || psize == nullptr || p == nullptr) {
    return 0;
  }
  std::vector<uint8> value;
  const soem_standin::SdoOutcome outcome = target->upload(index, subindex, value);
  if (outcome.abortCode != 0) {
    soem_standin::addError(context, slave, index, subindex, soem_standin::kErrorSdoAbort,
                           outcome.abortCode);
    return outcome.workingCounter;
  }
  if (outcome.workingCounter <= 0) {
    return outcome.workingCounter;
  }
  // A capacity of 4 for an 8-byte value logs kErrorTooBig and returns 0 with `*psize` unchanged.
  if (value.size() > static_cast<std::size_t>(*psize)) {
    soem_standin::addError(context, slave, index, subindex, soem_standin::kErrorTooBig, 0);
    return 0;  // nothing copied: the caller's buffer is too small
  }
  std::memcpy(p, value.data(), value.size());
  *psize = static_cast<int>(value.size());
  return outcome.workingCounter;
}

int ecx_SDOwrite(ecx_contextt* context, uint16 slave, uint16 index, uint8 subindex, boolean /*CA*/,
                 int psize, void* p, int /*timeout*/) {
  SimulatedSlave* target = soem_standin::slaveOf(context, slave);
  if (target == nullptr || p == nullptr || psize < 0) {
    return 0;
  }
  const auto* bytes = static_cast<const uint8*>(p);
  // A psize of 0 downloads an empty value.
  const std::vector<uint8> value(bytes, bytes + psize);
  const soem_standin::SdoOutcome outcome = target->download(index, subindex, value);
  if (outcome.abortCode != 0) {
    soem_standin::addError(context, slave, index, subindex, soem_standin::kErrorSdoAbort,
                           outcome.abortCode);
  }
  return outcome.workingCounter;
}

// Takes one entry per call, oldest first; once the ring is empty it clears the error flag and
// returns empty text.
char* ecx_elist2string(ecx_contextt* context) {
  // One buffer per thread, as the caller only reads the text before its next call.
  thread_local char text[soem_standin::kErrorTextSize];
  // Reset on every call, so a call without an entry returns "" rather than the previous message.
  text[0] = '\0';
  if (context == nullptr || context->elist == nullptr) {
    return text;
  }
  ec_eringt* ring = context->elist;
  if (ring->head == ring->tail) {
    if (context->ecaterror != nullptr) {
      *context->ecaterror = FALSE;
    }
    return text;
  }
  const ec_errort& entry = ring->Error[ring->tail];
  ring->tail = static_cast<int16>((ring->tail + 1) % (EC_MAXELIST + 1));
  if (entry.Etype == soem_standin::kErrorTooBig) {
    std::snprintf(text, sizeof(text), "Slave %u, SDO 0x%04X:%02X upload larger than the buffer",
                  static_cast<unsigned>(entry.Slave), static_cast<unsigned>(entry.Index),
                  static_cast<unsigned>(entry.SubIdx));
  } else {
    std::snprintf(text, sizeof(text), "Slave %u, SDO 0x%04X:%02X aborted, code 0x%08X",
                  static_cast<unsigned>(entry.Slave), static_cast<unsigned>(entry.Index),
                  static_cast<unsigned>(entry.SubIdx), static_cast<unsigned>(entry.AbortCode));
  }
  return text;
}

}  // extern "C"
