// Replacing the section of a registered form between two labels. The package
// list comes from the HII database and every length in it is checked before
// it is followed: a malformed list ends the operation with nothing changed.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

constexpr UINTN ListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN ListLengthAt = offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength);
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
  HiiWalk Opcodes = HiiOpcodeWalk(Package, PackageLength);
  const UINT8 *Op;
  UINTN Length;
  while (HiiNextOpcode(&Opcodes, &Op, &Length)) {
    const UINTN Offset = (UINTN)(Op - Package);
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
  }
  return !Opcodes.Malformed;
}

// The replacement that one forms package gets: its bytes up to and including
// the start label, the insertion, then its bytes from the end label on (from
// just after the start label without an end label). False when the package
// has no such section.
struct Replacement {
  UINTN KeepHead;  // bytes kept before the insertion
  UINTN TailAt;    // where the kept tail starts
  UINTN Length;    // the new package length
};
bool PlanReplacement(const Section &Found, bool HasEnd, UINTN PackageLength, UINTN InsertLength, Replacement *Plan) {
  if (Found.StartAt == NotFound || (HasEnd && Found.EndAt == NotFound)) return false;
  Plan->KeepHead = Found.StartEnd;
  Plan->TailAt = HasEnd ? Found.EndAt : Found.StartEnd;
  Plan->Length = PackageLength - (Plan->TailAt - Found.StartEnd) + InsertLength;
  return true;
}

// Copies the exported list's packages into NewList, each matching forms
// package replaced. NewList holds ListLength + InsertLength bytes: the
// replacements together may grow the list by at most InsertLength, and a
// later match that would grow it further is copied unchanged. Returns false
// for a malformed list; *Updated tells whether a package was replaced.
bool RebuildList(const UINT8 *Exported, UINTN ListLength, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                 const Labels &L, const UINT8 *Insert, UINTN InsertLength, UINT8 *NewList, bool *Updated) {
  CopyBytes(NewList, Exported, ListHeaderSize);
  UINTN Out = ListHeaderSize;
  UINTN Budget = InsertLength;  // bytes the list may still grow by
  HiiWalk Packages = HiiPackageWalk(Exported, ListLength);
  const UINT8 *Package;
  UINTN PackageLength;
  UINT8 Type;
  while (HiiNextPackage(&Packages, &Package, &PackageLength, &Type)) {
    Section Found;
    Replacement Plan;
    bool Replace = false;
    if (Type == EFI_HII_PACKAGE_FORMS) {
      if (!FindSection(Package, PackageLength, FormSetGuid, FormId, L, &Found)) return false;
      Replace = PlanReplacement(Found, L.End != nullptr, PackageLength, InsertLength, &Plan) &&
                Plan.Length < (1u << 24) && (Plan.Length <= PackageLength || Plan.Length - PackageLength <= Budget);
    }
    if (Replace) {
      UINT8 *P = NewList + Out;
      CopyBytes(P, Package, Plan.KeepHead);
      CopyBytes(P + Plan.KeepHead, Insert, InsertLength);
      CopyBytes(P + Plan.KeepHead + InsertLength, Package + Plan.TailAt, PackageLength - Plan.TailAt);
      UINT32 NewHeader = (UINT32)Plan.Length | ((UINT32)Type << 24);
      CopyBytes(P, &NewHeader, sizeof(NewHeader));
      if (Plan.Length > PackageLength) Budget -= Plan.Length - PackageLength;
      else Budget += PackageLength - Plan.Length;
      Out += Plan.Length;
      *Updated = true;
    } else {
      CopyBytes(NewList + Out, Package, PackageLength);
      Out += PackageLength;
    }
  }
  if (Packages.Malformed) return false;
  UINT32 Total = (UINT32)Out;
  CopyBytes(NewList + ListLengthAt, &Total, sizeof(Total));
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

  UINTN ListLength = ExportSize >= ListHeaderSize ? Read32(Exported + ListLengthAt) : 0;
  if (ListLength < ListHeaderSize || ListLength > ExportSize) {
    PoolFree(Exported);
    return EFI_NOT_FOUND;
  }
  UINT8 *NewList = static_cast<UINT8 *>(PoolAllocZero(ListLength + InsertLength));
  if (NewList == nullptr) {
    PoolFree(Exported);
    return EFI_OUT_OF_RESOURCES;
  }
  bool Updated = false;
  if (!RebuildList(Exported, ListLength, FormSetGuid, FormId, L, Insert, InsertLength, NewList, &Updated) || !Updated) {
    Status = EFI_NOT_FOUND;
  } else {
    Status = DxeHiiDatabase->UpdatePackageList(DxeHiiDatabase, Handle,
                                               reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(NewList));
  }
  PoolFree(NewList);
  PoolFree(Exported);
  return Status;
}
