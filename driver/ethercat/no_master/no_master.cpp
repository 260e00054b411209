// What a build without SOEM links: the master's API with nothing behind it.
// No port ever opens, so the EtherCAT interfaces fail at start-up and the
// handlers say that this build has no EtherCAT master.

#include "ethercat.h"

namespace {

char emptyText[1] = "";

}  // namespace

extern "C" {

int ecx_init(ecx_contextt* /*context*/, const char* /*ifname*/) { return 0; }

void ecx_close(ecx_contextt* /*context*/) {}

int ecx_config_init(ecx_contextt* context, uint8 /*usetable*/) {
  if (context != nullptr && context->slavecount != nullptr) {
    *context->slavecount = 0;
  }
  return 0;
}

int ecx_config_map_group(ecx_contextt* /*context*/, void* /*pIOmap*/, uint8 /*group*/) { return 0; }

boolean ecx_configdc(ecx_contextt* /*context*/) { return FALSE; }

int ecx_writestate(ecx_contextt* /*context*/, uint16 /*slave*/) { return 0; }

int ecx_readstate(ecx_contextt* /*context*/) { return 0; }

uint16 ecx_statecheck(ecx_contextt* /*context*/, uint16 /*slave*/, uint16 /*reqstate*/,
                      int /*timeout*/) {
  return EC_STATE_NONE;
}

int ecx_send_processdata(ecx_contextt* /*context*/) { return 0; }

int ecx_receive_processdata(ecx_contextt* /*context*/, int /*timeout*/) { return EC_NOFRAME; }

int ecx_SDOread(ecx_contextt* /*context*/, uint16 /*slave*/, uint16 /*index*/, uint8 /*subindex*/,
                boolean /*CA*/, int* /*psize*/, void* /*p*/, int /*timeout*/) {
  return 0;
}

int ecx_SDOwrite(ecx_contextt* /*context*/, uint16 /*slave*/, uint16 /*index*/, uint8 /*subindex*/,
                 boolean /*CA*/, int /*psize*/, void* /*p*/, int /*timeout*/) {
  return 0;
}

char* ecx_elist2string(ecx_contextt* context) {
  if (context != nullptr && context->ecaterror != nullptr) {
    *context->ecaterror = FALSE;
  }
  return emptyText;
}

}  // extern "C"
