// The configuration strings of HII configuration routing for a module's varstore: the configuration header
// (GUID=, &NAME=, &PATH=), header matching, block requests, and moving a
// varstore's block between the form browser and a plain buffer.
//
// Every string or buffer that a helper returns is pool memory owned by the
// caller, who frees it with PoolFree (support/dxe_services). A helper that cannot get memory, or
// lacks a firmware service, returns null (or stops); none aborts.
#pragma once

#include "support/dxe_services/dxe_services.h"

// A complete header with an all-zero GUID, a one-unit name and a one-byte
// path (55 characters). Never routed anywhere: it gives the routing
// converters a header to parse in front of text that has none.
#define PLACEHOLDER_HEADER u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00"

// "GUID=<32 hex>&NAME=<4 hex per code unit>&PATH=<2 hex per path byte>", all
// value digits lower case. Without a handle the PATH value is empty; a handle
// without a device path gives null.
CHAR16 *ConfigHeaderBuild(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE Handle);

// True when the GUID and NAME segments of the first header in Text are
// exactly those of the varstore (case-sensitive; PATH and what follows it are
// ignored). False when the reference header cannot be built.
BOOLEAN ConfigHeaderMatch(const CHAR16 *Text, const EFI_GUID *Guid, const CHAR16 *Name);

// Header followed by "&OFFSET=0&WIDTH=" and Size as 16 upper-case hex digits.
CHAR16 *BlockRequestBuild(const CHAR16 *Header, UINTN Size);

// The form browser's current values of the varstore, as text without a
// header (an empty string when the browser has none to give), or null.
CHAR16 *BrowserResultsGet(const EFI_GUID *Guid, const CHAR16 *Name);

// Hands Results to the browser as the varstore's new values. Results on
// success (still owned by the caller), null on failure.
CHAR16 *BrowserResultsSet(const EFI_GUID *Guid, const CHAR16 *Name, CHAR16 *Results);

// Fills the Size bytes of Block with the browser's current values of the
// varstore. TRUE when every step succeeded. FALSE otherwise: the block is
// left as it was, except that a conversion that fails part-way may have
// written the values before the fault. Callers that need the values zero the
// block first and act only on TRUE.
BOOLEAN BrowserBlockRead(const EFI_GUID *Guid, const CHAR16 *Name, VOID *Block, UINTN Size);

// Replaces the browser's values of the varstore by the Size bytes of Block;
// when a step fails nothing is handed to the browser.
VOID BrowserBlockWrite(const EFI_GUID *Guid, const CHAR16 *Name, const VOID *Block, UINTN Size);
