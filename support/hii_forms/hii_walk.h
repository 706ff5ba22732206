// Bounded walks of HII package lists and forms packages, for bytes that may
// come from another driver. This is the one walk of these formats: the forms
// helpers, the simulated HII database, the form browser and the check
// application's stand-ins all read packages and opcodes through it.
#pragma once

#include "support/uefi/ifr.h"

// Why a walk stopped early.
enum HII_WALK_FAULT : UINT8 {
  HiiWalkNoFault,
  // The container is null, or shorter than its own header (a package list
  // whose PackageLength, or Available, cannot hold the list header).
  HiiWalkShortContainer,
  // Bytes are left over that cannot hold an item's header.
  HiiWalkTruncatedHeader,
  // An item's length is smaller than its own header.
  HiiWalkShortItem,
  // An item's length runs past the end of its container.
  HiiWalkItemPastEnd,
};

// A walk over the packages of a package list or the opcodes of a forms
// package: every item's length is checked against what is left of its
// container before the item is handed out. A fault stops the walk for good
// and marks it Malformed; Fault says why, and Next is then the offset (from
// Base) of the item that broke it. The offset of the item last handed out is
// Next minus its length. A parser that reports where a form breaks:
//
//   HiiWalk Walk = HiiOpcodeWalk(Package, PackageLength);
//   while (HiiNextOpcode(&Walk, &Opcode, &Length)) {
//     UINTN At = Walk.Next - Length;                      // the opcode's offset in the package
//     BOOLEAN Opens = (Opcode[1] & EFI_IFR_SCOPE_BIT) != 0;  // it opens a scope
//     ...
//   }
//   if (Walk.Malformed) ...                               // Walk.Fault, at offset Walk.Next
struct HiiWalk {
  const UINT8 *Base;
  UINTN End;   // bytes of Base the walk may read
  UINTN Next;  // offset of the next item
  BOOLEAN Malformed;
  HII_WALK_FAULT Fault;
};

// The packages of the list at List, up to the smaller of its header's
// PackageLength and Available (a caller that must refuse a list whose header
// claims more than it holds compares the two itself). The END package is
// handed out like any other.
HiiWalk HiiPackageWalk(const UINT8 *List, UINTN Available);
// The opcodes of the package of PackageLength bytes at Package (its header
// included): the walk starts after the package header.
HiiWalk HiiOpcodeWalk(const UINT8 *Package, UINTN PackageLength);
// The next package (its address, its length from the package header, header
// included, and its type) or opcode (its address and length; the scope bit is
// in the opcode's second byte); FALSE at the end of the walk, or when it has
// turned out malformed.
BOOLEAN HiiNextPackage(HiiWalk *Walk, const UINT8 **Package, UINTN *Length, UINT8 *Type);
BOOLEAN HiiNextOpcode(HiiWalk *Walk, const UINT8 **Opcode, UINTN *Length);
