// Replacing the section of a registered form between two labels. The package
// list comes from the HII database and every length in it is checked before
// it is followed: a malformed list ends the operation with nothing changed.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN ListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN PackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr UINTN NotFound = ~(UINTN)0;

UINT32 Read32(const UINT8 *Bytes) { return Bytes[0] | (Bytes[1] << 8) | (Bytes[2] << 16) | ((UINT32)Bytes[3] << 24); }
UINT16 Read16(const UINT8 *Bytes) { return (UINT16)(Bytes[0] | (Bytes[1] << 8)); }

UINTN OpcodeLength(const UINT8 *Opcode) { return Opcode[1] & EFI_IFR_LENGTH_MASK; }

// The length of the first opcode of a start or end buffer, or 0 when the
// buffer does not begin with a whole opcode.
UINTN FirstOpcodeLength(const IfrOpcodeBuffer *Buffer) {
  if (Buffer == nullptr || Buffer->Buffer == nullptr || Buffer->Used < 2 || Buffer->Used > Buffer->Capacity) return 0;
  UINTN Length = OpcodeLength(Buffer->Buffer);
  return Length >= 2 && Length <= Buffer->Used ? Length : 0;
}

struct Labels {
  const UINT8 *Start;
  UINTN StartLength;
  const UINT8 *End;  // null when the section has no end label
  UINTN EndLength;
};

// Where, in one forms package, the start label lies (StartAt, the offset of
// the opcode after it in StartEnd) and the end label after it (EndAt).
// NotFound for a label that is not there. False when the opcodes do not
// tile the package.
struct Section {
  UINTN StartAt = NotFound;
  UINTN StartEnd = 0;
  UINTN EndAt = NotFound;
};

bool FindSection(const UINT8 *Package, UINTN PackageLength, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                 const Labels &L, Section *Found) {
  bool InFormSet = false;
  bool InForm = false;
  for (UINTN Offset = PackageHeaderSize; Offset < PackageLength;) {
    if (PackageLength - Offset < 2) return false;
    const UINT8 *Op = Package + Offset;
    UINTN Length = OpcodeLength(Op);
    if (Length < 2 || Length > PackageLength - Offset) return false;
    if (Op[0] == EFI_IFR_FORM_SET_OP) {
      InFormSet = Length >= 2 + sizeof(EFI_GUID) && CompareBytes(Op + 2, FormSetGuid, sizeof(EFI_GUID)) == 0;
    } else if (Op[0] == EFI_IFR_FORM_OP || Op[0] == EFI_IFR_FORM_MAP_OP) {
      InForm = Length >= sizeof(EFI_IFR_FORM_MAP) && Read16(Op + 2) == FormId;
    }
    if (Found->StartAt == NotFound) {
      if (InFormSet && InForm && Length == L.StartLength && CompareBytes(Op, L.Start, Length) == 0) {
        Found->StartAt = Offset;
        Found->StartEnd = Offset + Length;
      }
    } else if (L.End != nullptr && Found->EndAt == NotFound && Length == L.EndLength &&
               CompareBytes(Op, L.End, Length) == 0) {
      Found->EndAt = Offset;
    }
    Offset += Length;
  }
  return true;
}

}  // namespace

EFI_STATUS ReplaceFormSection(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                              const IfrOpcodeBuffer *Start, const IfrOpcodeBuffer *End) {
  if (DxeHiiDatabase == nullptr) return EFI_NOT_FOUND;
  Labels L = {nullptr, FirstOpcodeLength(Start), nullptr, 0};
  if (FormSetGuid == nullptr || L.StartLength == 0) return EFI_INVALID_PARAMETER;
  L.Start = Start->Buffer;
  if (End != nullptr) {
    L.EndLength = FirstOpcodeLength(End);
    if (L.EndLength == 0) return EFI_INVALID_PARAMETER;
    L.End = End->Buffer;
  }
  const UINT8 *Insert = Start->Buffer + L.StartLength;
  UINTN InsertLength = Start->Used - L.StartLength;

  UINTN ExportSize = 0;
  EFI_STATUS Status = DxeHiiDatabase->ExportPackageLists(DxeHiiDatabase, Handle, &ExportSize, nullptr);
  if (Status == EFI_SUCCESS) return EFI_NOT_FOUND;  // an empty answer holds no form
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  UINT8 *Exported = static_cast<UINT8 *>(PoolAlloc(ExportSize));
  if (Exported == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = DxeHiiDatabase->ExportPackageLists(DxeHiiDatabase, Handle, &ExportSize,
                                              reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported));
  if (EFI_ERROR(Status)) {
    PoolFree(Exported);
    return Status;
  }
  Status = EFI_SUCCESS;

  // The new list: room for the exported list and one insertion. Replacements
  // may together grow the list by at most InsertLength; a later match that
  // would grow it further is left unchanged.
  UINTN ListLength = ExportSize >= ListHeaderSize ? Read32(Exported + 16) : 0;
  UINT8 *NewList = nullptr;
  if (ListLength >= ListHeaderSize && ListLength <= ExportSize) {
    NewList = static_cast<UINT8 *>(PoolAllocZero(ExportSize + InsertLength));
    if (NewList == nullptr) Status = EFI_OUT_OF_RESOURCES;
  } else {
    Status = EFI_NOT_FOUND;
  }

  bool Updated = false;
  UINTN Out = ListHeaderSize;
  UINTN Budget = InsertLength;  // bytes the list may still grow by
  if (NewList != nullptr) {
    CopyBytes(NewList, Exported, ListHeaderSize);
    for (UINTN Offset = ListHeaderSize; Offset < ListLength;) {
      if (ListLength - Offset < PackageHeaderSize) {
        Status = EFI_NOT_FOUND;
        break;
      }
      const UINT8 *Package = Exported + Offset;
      UINT32 PackageHeader = Read32(Package);
      UINTN PackageLength = PackageHeader & 0x00FFFFFF;
      UINT8 Type = (UINT8)(PackageHeader >> 24);
      if (PackageLength < PackageHeaderSize || PackageLength > ListLength - Offset) {
        Status = EFI_NOT_FOUND;
        break;
      }
      Section Found;
      bool Replace = false;
      UINTN Tail = 0;
      UINTN NewLength = 0;
      if (Type == EFI_HII_PACKAGE_FORMS) {
        if (!FindSection(Package, PackageLength, FormSetGuid, FormId, L, &Found)) {
          Status = EFI_NOT_FOUND;
          break;
        }
        if (Found.StartAt != NotFound && (End == nullptr || Found.EndAt != NotFound)) {
          // Keep up to the start label, insert, then keep from the end label
          // (from just after the start label when there is no end label).
          Tail = End != nullptr ? Found.EndAt : Found.StartEnd;
          UINTN Removed = Tail - Found.StartEnd;
          NewLength = PackageLength - Removed + InsertLength;
          Replace = NewLength < (1u << 24) && (NewLength <= PackageLength || NewLength - PackageLength <= Budget);
        }
      }
      if (Replace) {
        UINT8 *P = NewList + Out;
        CopyBytes(P, Package, Found.StartEnd);
        CopyBytes(P + Found.StartEnd, Insert, InsertLength);
        CopyBytes(P + Found.StartEnd + InsertLength, Package + Tail, PackageLength - Tail);
        UINT32 NewHeader = (UINT32)NewLength | ((UINT32)Type << 24);
        CopyBytes(P, &NewHeader, sizeof(NewHeader));
        if (NewLength > PackageLength) Budget -= NewLength - PackageLength;
        else Budget += PackageLength - NewLength;
        Out += NewLength;
        Updated = true;
      } else {
        CopyBytes(NewList + Out, Package, PackageLength);
        Out += PackageLength;
      }
      Offset += PackageLength;
    }
  }

  if (NewList != nullptr && Status == EFI_SUCCESS) {
    if (Updated) {
      UINT32 Total = (UINT32)Out;
      CopyBytes(NewList + 16, &Total, sizeof(Total));
      Status = DxeHiiDatabase->UpdatePackageList(DxeHiiDatabase, Handle,
                                                 reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(NewList));
    } else {
      Status = EFI_NOT_FOUND;
    }
  }
  if (NewList != nullptr) PoolFree(NewList);
  PoolFree(Exported);
  return Status;
}
