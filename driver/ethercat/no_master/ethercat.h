/*
 * Our declarations of the EtherCAT master library SOEM 1.4.0, for builds
 * without it. They hold only what the EtherCAT handlers use, under the names,
 * signatures and member types of SOEM 1.4.0's context-taking API, so the
 * handlers build unchanged against a real install. The context holds exactly
 * 1.4.0's members, in its order; the other records hold a subset of theirs.
 *
 * Two libraries implement them: ethercat_no_master beside it (what a build
 * without SOEM ships: nothing opens) and the tests' stand-in master
 * (tests/support/soem_standin: simulated buses attached by interface name).
 */
#ifndef TARVO_NO_MASTER_ETHERCAT_H
#define TARVO_NO_MASTER_ETHERCAT_H

#include <stdint.h>

typedef uint8_t boolean;
typedef int8_t int8;
typedef int16_t int16;
typedef int32_t int32;
typedef int64_t int64;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define EC_MAXNAME 40
#define EC_MAXSLAVE 200
#define EC_MAXGROUP 2
#define EC_MAXEEPBITMAP 128
#define EC_MAXEEPBUF (EC_MAXEEPBITMAP << 5)
#define EC_MAXELIST 64
#define EC_MAXBUF 16
#define EC_MAXSM 8
#define EC_MAXFMMU 4
#define EC_MAX_MAPT 1
#define EC_MAXIOSEGMENTS 64

#define EC_TIMEOUTRET 2000
#define EC_TIMEOUTRET3 (EC_TIMEOUTRET * 3)
#define EC_TIMEOUTSAFE 20000
#define EC_TIMEOUTSTATE 2000000
#define EC_TIMEOUTRXM 700000
#define EC_NOFRAME (-1)
#define EC_LOGGROUPOFFSET 16

#define ECT_SDO_RXPDOASSIGN 0x1c12
#define ECT_SDO_TXPDOASSIGN 0x1c13

enum {
  EC_STATE_NONE = 0x00,
  EC_STATE_INIT = 0x01,
  EC_STATE_PRE_OP = 0x02,
  EC_STATE_BOOT = 0x03,
  EC_STATE_SAFE_OP = 0x04,
  EC_STATE_OPERATIONAL = 0x08,
  EC_STATE_ACK = 0x10,
  EC_STATE_ERROR = 0x10
};

/* The raw port. The handlers hand its address to the master, which keeps
   its own state for it, and reach only its sockets, as in SOEM 1.4.0. */
typedef struct {
  int sockhandle;
} ecx_redportt;

typedef struct {
  int sockhandle;
  ecx_redportt *redport;
} ecx_portt;

typedef struct {
  uint16 state;
  uint16 ALstatuscode;
  uint16 configadr;
  uint16 Obits;
  uint32 Obytes;
  uint8 *outputs;
  uint16 Ibits;
  uint32 Ibytes;
  uint8 *inputs;
  uint8 group;
  char name[EC_MAXNAME + 1];
} ec_slavet;

typedef struct {
  uint32 logstartaddr;
  uint32 Obytes;
  uint8 *outputs;
  uint32 Ibytes;
  uint8 *inputs;
  uint16 outputsWKC;
  uint16 inputsWKC;
  boolean docheckstate;
} ec_groupt;

typedef struct {
  uint32 sec;
  uint32 usec;
} ec_timet;

typedef enum {
  EC_ERR_TYPE_SDO_ERROR = 0,
  EC_ERR_TYPE_EMERGENCY = 1,
  EC_ERR_TYPE_PACKET_ERROR = 3,
  EC_ERR_TYPE_SDOINFO_ERROR = 4,
  EC_ERR_TYPE_MBX_ERROR = 9
} ec_err_type;

typedef struct {
  ec_timet Time;
  boolean Signal;
  uint16 Slave;
  uint16 Index;
  uint8 SubIdx;
  ec_err_type Etype;
  int32 AbortCode;
} ec_errort;

typedef struct {
  int16 head;
  int16 tail;
  ec_errort Error[EC_MAXELIST + 1];
} ec_eringt;

typedef struct {
  uint8 pushed;
  uint8 pulled;
  uint8 idx[EC_MAXBUF];
  void *data[EC_MAXBUF];
  uint16 length[EC_MAXBUF];
} ec_idxstackT;

typedef struct {
  uint8 n;
  uint8 nu1;
  uint8 SMtype[EC_MAXSM];
} ec_SMcommtypet;

typedef struct {
  uint8 n;
  uint8 nu1;
  uint16 index[256];
} ec_PDOassignt;

typedef struct {
  uint8 n;
  uint8 nu1;
  uint32 PDO[256];
} ec_PDOdesct;

typedef struct {
  uint16 Startpos;
  uint8 nSM;
  uint16 PhStart;
  uint16 Plength;
  uint8 Creg;
  uint8 Sreg;
  uint8 Activate;
  uint8 PDIctrl;
} ec_eepromSMt;

typedef struct {
  uint16 Startpos;
  uint8 nFMMU;
  uint8 FMMU0;
  uint8 FMMU1;
  uint8 FMMU2;
  uint8 FMMU3;
} ec_eepromFMMUt;

typedef struct ecx_context ecx_contextt;

struct ecx_context {
  ecx_portt *port;
  ec_slavet *slavelist;
  int *slavecount;
  int maxslave;
  ec_groupt *grouplist;
  int maxgroup;
  uint8 *esibuf;
  uint32 *esimap;
  uint16 esislave;
  ec_eringt *elist;
  ec_idxstackT *idxstack;
  boolean *ecaterror;
  uint16 DCtO;
  uint16 DCl;
  int64 *DCtime;
  ec_SMcommtypet *SMcommtype;
  ec_PDOassignt *PDOassign;
  ec_PDOdesct *PDOdesc;
  ec_eepromSMt *eepSM;
  ec_eepromFMMUt *eepFMMU;
  int (*FOEhook)(uint16 slave, int packetnumber, int datasize);
  int (*EOEhook)(ecx_contextt *context, uint16 slave, void *eoembx);
  int manualstatechange;
};

#ifdef __cplusplus
extern "C" {
#endif

int ecx_init(ecx_contextt *context, const char *ifname);
void ecx_close(ecx_contextt *context);
int ecx_config_init(ecx_contextt *context, uint8 usetable);
int ecx_config_map_group(ecx_contextt *context, void *pIOmap, uint8 group);
boolean ecx_configdc(ecx_contextt *context);
int ecx_writestate(ecx_contextt *context, uint16 slave);
int ecx_readstate(ecx_contextt *context);
uint16 ecx_statecheck(ecx_contextt *context, uint16 slave, uint16 reqstate, int timeout);
int ecx_send_processdata(ecx_contextt *context);
int ecx_receive_processdata(ecx_contextt *context, int timeout);
int ecx_SDOread(ecx_contextt *context, uint16 slave, uint16 index, uint8 subindex, boolean CA,
                int *psize, void *p, int timeout);
int ecx_SDOwrite(ecx_contextt *context, uint16 slave, uint16 index, uint8 subindex, boolean CA,
                 int psize, void *p, int timeout);
char *ecx_elist2string(ecx_contextt *context);

#ifdef __cplusplus
}
#endif

#endif
