// What the earlier boot phases leave for DXE drivers: the platform
// configuration database protocol, which records every token write, and a
// HOB list that the system table's configuration table points to.
//
//   DxeCore core;
//   PlatformConfigDbModel db(core);       // installs the protocol
//   HobListModel hobs;
//   hobs.AddGuidHob(SomeGuid, {1, 2, 3, 4, 5, 6, 7, 8});
//   hobs.Install(core);                   // the HOB list configuration table
//   ... driver start-up ...
//   EXPECT_EQ(1280u, db.Value(42));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "support/uefi/platform_config_db.h"

namespace quna {

struct ConfigDbWrite {
  UINTN token;
  UINT64 value;
  unsigned bits;  // 8 or 32
};

// What the platform's database keeps under token, as later boot stages name
// it ("video horizontal resolution"); empty for a token it does not know.
std::string PlatformTokenName(UINTN token);

// The operations take no instance, so they reach the one model that lives
// (one per test, like the core).
class PlatformConfigDbModel {
 public:
  explicit PlatformConfigDbModel(DxeCore &core);
  ~PlatformConfigDbModel();
  PlatformConfigDbModel(const PlatformConfigDbModel &) = delete;
  PlatformConfigDbModel &operator=(const PlatformConfigDbModel &) = delete;

  PLATFORM_CONFIG_DB_PROTOCOL *Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }
  // Every write, in order, and the last value written under a token.
  const std::vector<ConfigDbWrite> &Writes() const { return writes_; }
  std::optional<UINT64> Value(UINTN token) const;
  // What the setters answer (the write is recorded whatever they answer).
  void SetResult(EFI_STATUS status) { result_ = status; }
  // Calls of the operations this model does not offer (they answer EFI_UNSUPPORTED).
  size_t UnsupportedCalls() const { return unsupported_; }

 private:
  static EFI_STATUS EFIAPI Set8(UINTN TokenNumber, UINT8 Value);
  static EFI_STATUS EFIAPI Set32(UINTN TokenNumber, UINT32 Value);
  static EFI_STATUS EFIAPI Unsupported();
  EFI_STATUS Record(UINTN token, UINT64 value, unsigned bits);

  DxeCore &core_;
  PLATFORM_CONFIG_DB_PROTOCOL protocol_ = {};
  EFI_HANDLE handle_ = nullptr;
  std::vector<ConfigDbWrite> writes_;
  EFI_STATUS result_ = EFI_SUCCESS;
  size_t unsupported_ = 0;
};

// A HOB list: the phase hand-off table first, then the HOBs added, then the
// end of the list. Lengths of well-formed HOBs are rounded up to 8 bytes;
// AddRawHob writes whatever length it is given, for lists a driver must not
// trust.
class HobListModel {
 public:
  HobListModel();
  // A GUID extension HOB: 24-byte header and data.
  void AddGuidHob(const EFI_GUID &name, const std::vector<UINT8> &data);
  // A HOB whose length field says hob_length, followed by body (body's size,
  // not hob_length, is what is stored after the 8-byte header).
  void AddRawHob(UINT16 type, UINT16 hob_length, const std::vector<UINT8> &body);
  // bytes appended as they are (a HOB header cut short, for example).
  void AddBytes(const std::vector<UINT8> &bytes) { Append(bytes); }
  // Ends the list and installs it under EfiHobListGuid; the list's address.
  VOID *Install(DxeCore &core);
  VOID *Data() { return words_.data(); }

 private:
  void Append(const std::vector<UINT8> &bytes);
  std::vector<UINT8> bytes_;
  std::vector<UINT64> words_;  // the installed list, 8-byte aligned
};

}  // namespace quna
