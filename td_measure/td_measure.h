// The trust-domain measurement service: MeasurementPpi hashes a caller's data
// with SHA-384, extends an RTMR through the TDX module and records the event
// in a GUID-extension HOB, the log that later boot phases read.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"
#include "support/uefi/system_guids.h"

// TCG event types and algorithm used here.
#define EV_NO_ACTION 0x00000003
#define EV_IPL 0x0000000D
#define EV_EFI_PLATFORM_FIRMWARE_BLOB2 0x8000000A
#define TPM_ALG_SHA384 0x000C

// MR index: 0 is MRTD, 1 to 3 name RTMR 0 to 2 (the ones this service extends).
#define MR_INDEX_FIRST_RTMR 1
#define MR_INDEX_LAST_EXTENDABLE 3

// The caller's event header: the TCG_PCR_EVENT2 header shape with the MR
// index in place of the PCR index. Shared with separately built modules.
struct __attribute__((packed)) MeasurementEventHeader {
  UINT32 MrIndex;
  UINT32 EventType;
  UINT8 Digests[4 + 5 * 66];  // a TPML_DIGEST_VALUES area, neither read nor written
  UINT32 EventSize;
};
static_assert(sizeof(MeasurementEventHeader) == 346, "MeasurementEventHeader layout");
static_assert(offsetof(MeasurementEventHeader, EventType) == 4, "MeasurementEventHeader layout");
static_assert(offsetof(MeasurementEventHeader, Digests) == 8, "MeasurementEventHeader layout");
static_assert(offsetof(MeasurementEventHeader, EventSize) == 342, "MeasurementEventHeader layout");

// One event-record HOB: the GUID-extension header, then the CcEventRecord
// (fixed part here, EventSize bytes of event data after it).
struct __attribute__((packed)) CcEventHob {
  EFI_HOB_GUID_TYPE Header;
  UINT32 MrIndex;
  UINT32 EventType;
  UINT32 DigestCount;
  UINT16 AlgorithmId;
  UINT8 Digest[48];
  UINT32 EventSize;
};
static_assert(sizeof(CcEventHob) == 90, "CcEventHob layout");
static_assert(offsetof(CcEventHob, MrIndex) == 24, "CcEventHob layout");
static_assert(offsetof(CcEventHob, EventType) == 28, "CcEventHob layout");
static_assert(offsetof(CcEventHob, DigestCount) == 32, "CcEventHob layout");
static_assert(offsetof(CcEventHob, AlgorithmId) == 36, "CcEventHob layout");
static_assert(offsetof(CcEventHob, Digest) == 38, "CcEventHob layout");
static_assert(offsetof(CcEventHob, EventSize) == 86, "CcEventHob layout");

// The largest event that fits: HOB lengths are 16-bit multiples of 8, so
// 90 + 65438 = 65528 bytes.
#define CC_EVENT_SIZE_MAX 65438
static_assert(sizeof(CcEventHob) + CC_EVENT_SIZE_MAX == 0xFFF8, "largest 8-byte-rounded HOB");

struct MeasurementPpi;

typedef EFI_STATUS(EFIAPI *MEASUREMENT_HASH_LOG_EXTEND_EVENT)(MeasurementPpi *This, UINT64 Flags,
                                                              const VOID *DataToHash, UINTN DataToHashLen,
                                                              const MeasurementEventHeader *EventHeader,
                                                              const UINT8 *EventData);
typedef EFI_STATUS(EFIAPI *MEASUREMENT_MAP_PCR_TO_MR_INDEX)(MeasurementPpi *This, UINT32 PcrIndex, UINT32 *MrIndex);

struct MeasurementPpi {
  MEASUREMENT_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  MEASUREMENT_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
static_assert(sizeof(MeasurementPpi) == 16, "MeasurementPpi layout");
static_assert(offsetof(MeasurementPpi, MapPcrToMrIndex) == 8, "MeasurementPpi layout");

// The service, as the module implements it.
EFI_STATUS EFIAPI HashLogExtendEvent(MeasurementPpi *This, UINT64 Flags, const VOID *DataToHash, UINTN DataToHashLen,
                                     const MeasurementEventHeader *EventHeader, const UINT8 *EventData);
EFI_STATUS EFIAPI MapPcrToMrIndex(MeasurementPpi *This, UINT32 PcrIndex, UINT32 *MrIndex);

// Clears the module's state, as a newly loaded image has it.
VOID MeasurementReset(VOID);

// The module-static descriptor the entry point installs.
extern const EFI_PEI_PPI_DESCRIPTOR MeasurementPpiDescriptor;

extern "C" EFI_STATUS EFIAPI TdMeasureEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);
