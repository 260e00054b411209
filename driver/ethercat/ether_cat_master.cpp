#include "ethercat/ether_cat_master.hpp"

#include <fcntl.h>
#include <net/if.h>

#include <string>

#include "core/log.hpp"

namespace tarvo {

namespace {

#ifdef TARVO_NO_ETHERCAT_MASTER
constexpr bool kBuildHasMaster = false;
#else
constexpr bool kBuildHasMaster = true;
#endif

// SOEM 1.4.0 does not check its interface lookup: an unknown name opens a
// port bound to every interface and ecx_init succeeds. It also copies the
// name unchecked into a buffer of IF_NAMESIZE bytes. So the name is checked here.
bool isNetworkInterface(const std::string& name) {
  return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

void setCloseOnExec(int fd) {
  if (fd < 0) {
    return;
  }
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) {
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// SOEM 1.4.0 opens its packet sockets (the redundant port's too) without
// close-on-exec; a child of the program would keep them, and the port's
// promiscuous binding, after the master has closed them.
void keepSocketsFromChildren(const ecx_portt& port) {
  setCloseOnExec(port.sockhandle);
  if (port.redport != nullptr) {
    setCloseOnExec(port.redport->sockhandle);
  }
}

}  // namespace

EtherCatMaster::EtherCatMaster() {
  // Wired member by member, no positional initializer: the members not named
  // here (the distributed-clock datagram's place, which the library keeps
  // itself) stay zero.
  context.port = &port;
  context.slavelist = slaveList;
  context.slavecount = &slaveCount;
  context.maxslave = kMaxSlaves;
  context.grouplist = groupList;
  context.maxgroup = kMaxGroups;
  context.esibuf = eepromBuffer;
  context.esimap = eepromMap;
  context.esislave = 0;
  context.elist = &errorList;
  context.idxstack = &indexStack;
  context.ecaterror = &errorFlag;
  context.DCtime = &dcTime;
  context.SMcommtype = smCommType;
  context.PDOassign = pdoAssign;
  context.PDOdesc = pdoDescription;
  context.eepSM = &eepromSm;
  context.eepFMMU = &eepromFmmu;
  context.FOEhook = nullptr;
  context.EOEhook = nullptr;
  context.manualstatechange = 0;
}

EtherCatMaster::~EtherCatMaster() {
  if (initialized) {
    ecx_close(&context);
    initialized = false;
  }
}

bool EtherCatMaster::init(const char* networkInterface) {
  const std::string name = networkInterface != nullptr ? networkInterface : "";
  if (!kBuildHasMaster) {
    // Nothing can open a port in this build, whatever the interface: the
    // cause is the build, and lines about the interface would mislead.
    logError(
        "[EtherCAT_master] This build has no EtherCAT master: install SOEM 1.4.0, then "
        "configure a fresh build directory so that CMake finds it");
    return false;
  }
  if (!isNetworkInterface(name) || ecx_init(&context, name.c_str()) == 0) {
    logError("[EtherCAT_master] EtherCAT initialization failed on network interface " + name);
    logError("[EtherCAT_master] Check if " + name +
             " is a valid network interface in your host machine");
    return false;
  }
  keepSocketsFromChildren(port);
  logInfo("[EtherCAT_master] EtherCAT master initialized on network interface " + name);
  if (ecx_config_init(&context, FALSE) > 0) {
    logInfo("[EtherCAT_master] Slaves found: " + std::to_string(slaveCount));
    initialized = true;
    return true;
  }
  logError("[EtherCAT_master] No slaves found");
  // The port is open but nothing will use it: close it now rather than leak it.
  ecx_close(&context);
  return false;
}

void EtherCatMaster::close() {
  if (initialized) {
    ecx_close(&context);
    initialized = false;
  }
  logInfo("[EtherCAT Master] EtherCAT interface has been closed successfully ");
}

}  // namespace tarvo
