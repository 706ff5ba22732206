// Bounded walks of package lists and forms packages.
#include "support/hii_forms/hii_walk.h"

#include "support/strings/strings.h"

namespace {

// Items need not be aligned: their headers are copied out before use.
template <typename Header>
Header ReadHeader(const UINT8 *Bytes) {
  Header Value;
  CopyBytes(&Value, Bytes, sizeof(Value));
  return Value;
}

UINTN ItemLength(const EFI_HII_PACKAGE_HEADER &Header) { return Header.Length; }
UINTN ItemLength(const EFI_IFR_OP_HEADER &Header) { return Header.Length; }

// Ends Walk for good; null, for the caller to hand on.
const UINT8 *Stop(HiiWalk *Walk, HII_WALK_FAULT Fault) {
  Walk->Malformed = TRUE;
  Walk->Fault = Fault;
  return nullptr;
}

// The next item of Walk, which starts with a Header that gives its length;
// null at the end, or when the item does not fit.
template <typename Header>
const UINT8 *NextItem(HiiWalk *Walk, UINTN *Length) {
  if (Walk->Malformed || Walk->Next >= Walk->End) return nullptr;
  const UINTN Left = Walk->End - Walk->Next;
  const UINT8 *Item = Walk->Base + Walk->Next;
  if (Left < sizeof(Header)) return Stop(Walk, HiiWalkTruncatedHeader);
  const UINTN Found = ItemLength(ReadHeader<Header>(Item));
  if (Found < sizeof(Header)) return Stop(Walk, HiiWalkShortItem);
  if (Found > Left) return Stop(Walk, HiiWalkItemPastEnd);
  Walk->Next += Found;
  *Length = Found;
  return Item;
}

}  // namespace

HiiWalk HiiPackageWalk(const UINT8 *List, UINTN Available) {
  HiiWalk Walk = {List, 0, sizeof(EFI_HII_PACKAGE_LIST_HEADER), TRUE, HiiWalkShortContainer};
  if (List == nullptr || Available < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return Walk;
  const UINT32 Declared = ReadHeader<EFI_HII_PACKAGE_LIST_HEADER>(List).PackageLength;
  if (Declared < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return Walk;
  Walk.End = Declared < Available ? Declared : Available;
  Walk.Malformed = FALSE;
  Walk.Fault = HiiWalkNoFault;
  return Walk;
}

HiiWalk HiiOpcodeWalk(const UINT8 *Package, UINTN PackageLength) {
  HiiWalk Walk = {Package, PackageLength, sizeof(EFI_HII_PACKAGE_HEADER), FALSE, HiiWalkNoFault};
  if (Package == nullptr || PackageLength < sizeof(EFI_HII_PACKAGE_HEADER)) Stop(&Walk, HiiWalkShortContainer);
  return Walk;
}

BOOLEAN HiiNextPackage(HiiWalk *Walk, const UINT8 **Package, UINTN *Length, UINT8 *Type) {
  const UINT8 *Item = NextItem<EFI_HII_PACKAGE_HEADER>(Walk, Length);
  if (Item == nullptr) return FALSE;
  *Package = Item;
  *Type = ReadHeader<EFI_HII_PACKAGE_HEADER>(Item).Type;
  return TRUE;
}

BOOLEAN HiiNextOpcode(HiiWalk *Walk, const UINT8 **Opcode, UINTN *Length) {
  const UINT8 *Item = NextItem<EFI_IFR_OP_HEADER>(Walk, Length);
  if (Item == nullptr) return FALSE;
  *Opcode = Item;
  return TRUE;
}
