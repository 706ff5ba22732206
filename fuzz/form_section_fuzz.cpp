// ReplaceFormSection over mutated package lists. With the first byte even,
// the bytes are registered as a package list and the section is replaced in
// what the database exports of it (the list framing was checked by the
// database, the opcodes were not); with it odd, the database's export hands
// out the bytes as they are, at the very end of the export buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz/fuzz_text.h"
#include "platform_setup/platform_setup.h"
#include "support/hii_forms/hii_forms.h"

namespace {

constexpr const EFI_GUID &ListGuid = PlatformPackageListGuid;
// The form set that the seeds name (the platform form's).
constexpr const EFI_GUID &FormSetGuid = PlatformSettingsGuid;

struct Platform {
  quna::DxeCore Core;
  IfrOpcodeBuffer *Start, *End, *Grow;
  Platform() {
    DxeServicesStartup(Core.SystemTable());
    Start = CreateOpcodeBuffer();
    End = CreateOpcodeBuffer();
    Grow = CreateOpcodeBuffer();
    AppendLabelOpcode(Start, 0x1000);
    AppendTextOpcode(Start, 1, 2, 3);
    AppendCheckboxOpcode(Start, 5, 1, 3, 4, 5, 0, 0);
    AppendLabelOpcode(End, 0xFFFF);
    AppendLabelOpcode(Grow, 0x1000);
    for (int i = 0; i < 8; ++i) AppendTextOpcode(Grow, 1, 2, 3);
  }
};

Platform &ThePlatform() {
  static Platform *P = new Platform;  // lives for the process
  return *P;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  quna_fuzz::NoLeakScans(Argc, Argv);
  return 0;
}

// Byte 0: the mode (bit 0) and the form id (bits 1 to 2); the rest is the
// package list, header included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  Platform &P = ThePlatform();
  quna_fuzz::PoolCheck Check(P.Core);
  const bool Raw = Data[0] & 1;
  const EFI_FORM_ID Form = (Data[0] >> 1) & 3;
  std::vector<UINT8> List(Data + 1, Data + Size);

  if (Raw) {
    // The core's export hands out the bytes and takes updates unapplied.
    P.Core.CraftExport(List);
    ReplaceFormSection(nullptr, &FormSetGuid, Form, P.Start, P.End);
    ReplaceFormSection(nullptr, &FormSetGuid, Form, P.Grow, nullptr);
    P.Core.CraftExport();
    return 0;
  }

  // The database refuses a list too short for its header or framed wrongly.
  if (List.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return 0;
  UINT32 Length = (UINT32)List.size();
  memcpy(&List[16], &Length, 4);
  memcpy(&List[0], &ListGuid, 16);
  EFI_HII_DATABASE_PROTOCOL *Db = P.Core.HiiDatabase();
  EFI_HII_HANDLE Handle = nullptr;
  if (Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, &Handle) !=
      EFI_SUCCESS)
    return 0;
  // The database refuses a malformed list with EFI_INVALID_PARAMETER: a
  // rebuilt list must never be one.
  for (const IfrOpcodeBuffer *Insert : {P.Start, P.Grow, P.Start})
    if (ReplaceFormSection(Handle, &FormSetGuid, Form, Insert, Insert == P.Grow ? nullptr : P.End) ==
        EFI_INVALID_PARAMETER)
      abort();
  Db->RemovePackageList(Db, Handle);
  return 0;
}
