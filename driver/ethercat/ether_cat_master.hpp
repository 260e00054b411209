#pragma once

#include <ethercat.h>

namespace tarvo {

// A complete private master context with all the storage it points to, so
// that nothing of the library's global default context is used. Not copyable:
// the context points into the object itself.
struct EtherCatMaster {
  static constexpr int kMaxSlaves = 200;
  static constexpr int kMaxGroups = 2;

  EtherCatMaster();
  ~EtherCatMaster();

  EtherCatMaster(const EtherCatMaster&) = delete;
  EtherCatMaster& operator=(const EtherCatMaster&) = delete;

  // Opens the port on `networkInterface` and scans the bus; true when slaves were found.
  bool init(const char* networkInterface);
  // Closes the port when it is open.
  void close();

  bool initialized = false;
  ecx_portt port{};
  ec_slavet slaveList[kMaxSlaves]{};
  int slaveCount = 0;
  ec_groupt groupList[kMaxGroups]{};
  uint8 eepromBuffer[EC_MAXEEPBUF]{};
  uint32 eepromMap[EC_MAXEEPBITMAP]{};
  ec_eringt errorList{};
  ec_idxstackT indexStack{};
  boolean errorFlag = FALSE;
  int64 dcTime = 0;
  ec_SMcommtypet smCommType[EC_MAX_MAPT]{};
  ec_PDOassignt pdoAssign[EC_MAX_MAPT]{};
  ec_PDOdesct pdoDescription[EC_MAX_MAPT]{};
  ec_eepromSMt eepromSm{};
  ec_eepromFMMUt eepromFmmu{};
  ecx_contextt context{};
};

}  // namespace tarvo
