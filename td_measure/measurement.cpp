// HashLogExtendEvent and MapPcrToMrIndex.
#include "support/crypto/sha384.h"
#include "support/pei_services/pei_services.h"
#include "support/strings/strings.h"
#include "support/tdx/tdx.h"
#include "support/uefi/tdx.h"
#include "td_measure/td_measure.h"

// The extend data of TDG.MR.RTMR.EXTEND must start on a 64-byte boundary:
// 48 bytes are carved from this reserve at the first such boundary.
static UINT8 RtmrExtendReserve[48 + 63];

static UINT8 *RtmrExtendBuffer(VOID) {
  return reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(RtmrExtendReserve) + 63) & ~static_cast<UINTN>(63));
}

static MeasurementPpi Measurement = {HashLogExtendEvent, MapPcrToMrIndex};

const EFI_PEI_PPI_DESCRIPTOR MeasurementPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&MeasurementPpiGuid),
    &Measurement};

EFI_STATUS EFIAPI HashLogExtendEvent(MeasurementPpi *This, UINT64 Flags, const VOID *DataToHash, UINTN DataToHashLen,
                                     const MeasurementEventHeader *EventHeader, const UINT8 *EventData) {
  if (This == nullptr || EventHeader == nullptr) return EFI_INVALID_PARAMETER;
  // Every event type needs data to hash, EV_NO_ACTION included.
  if (DataToHash == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 MrIndex = EventHeader->MrIndex;
  const UINT32 EventType = EventHeader->EventType;
  const UINT32 EventSize = EventHeader->EventSize;
  if (MrIndex < MR_INDEX_FIRST_RTMR || MrIndex > MR_INDEX_LAST_EXTENDABLE) return EFI_INVALID_PARAMETER;
  if (DataToHashLen == 0) return EFI_INVALID_PARAMETER;
  // An event that no HOB can hold, or one whose data is missing, is refused
  // before the RTMR changes: a measurement must never go unrecorded.
  if (EventSize > CC_EVENT_SIZE_MAX) return EFI_INVALID_PARAMETER;
  if (EventSize != 0 && EventData == nullptr) return EFI_INVALID_PARAMETER;

  UINT8 Digest[SHA384_DIGEST_SIZE];
  Sha384HashAll(DataToHash, DataToHashLen, Digest);
  UINT8 *ExtendData = RtmrExtendBuffer();
  CopyBytes(ExtendData, Digest, sizeof(Digest));

  // Only the exact operand-error status is the caller's fault; any other
  // failure, a refusal naming an operand included, is the device's.
  const UINT64 TdxStatus = TdxRtmrExtend(reinterpret_cast<UINTN>(ExtendData), MrIndex - 1);
  if (TdxStatus == TDX_OPERAND_INVALID) return EFI_INVALID_PARAMETER;
  if (TdxStatus != TDX_SUCCESS) return EFI_DEVICE_ERROR;

  // From here on the RTMR is extended; a failure leaves it so.
  const UINT16 HobLength = static_cast<UINT16>(sizeof(CcEventHob) + EventSize);
  const EFI_PEI_SERVICES **PeiServices = PeiServicesTablePointer();
  VOID *Made = nullptr;
  EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, HobLength, &Made);
  if (EFI_ERROR(Status) || Made == nullptr) return EFI_OUT_OF_RESOURCES;
  CcEventHob *Hob = static_cast<CcEventHob *>(Made);
  if (Hob->Header.Header.HobLength < HobLength) return EFI_OUT_OF_RESOURCES;

  CopyBytes(&Hob->Header.Name, &CcEventHobGuid, sizeof(EFI_GUID));
  Hob->MrIndex = MrIndex;
  Hob->EventType = EventType;
  Hob->DigestCount = 1;
  Hob->AlgorithmId = TPM_ALG_SHA384;
  CopyBytes(Hob->Digest, Digest, sizeof(Digest));
  Hob->EventSize = EventSize;
  if (EventSize != 0) CopyBytes(Hob + 1, EventData, EventSize);
  return EFI_SUCCESS;
}

VOID MeasurementReset(VOID) { ClearBytes(RtmrExtendReserve, sizeof(RtmrExtendReserve)); }

// A TPM's PCRs map to the trust domain's registers by what they hold in a
// measured boot: PCR 0 (the firmware's own code) to MRTD, which the TDX module
// measured when it built the domain; PCR 1 and 7 (the platform's configuration
// and its secure-boot policy) to RTMR 0, with the rest of the firmware's
// configuration; PCR 2 to 6 (option ROMs, boot loaders and what configures
// them) to RTMR 1; PCR 8 to 15 (the operating system's) to RTMR 2; anything
// above to RTMR 3, which the boot leaves to later users. MR index 0 is MRTD,
// 1 to 4 are RTMR 0 to 3.
EFI_STATUS EFIAPI MapPcrToMrIndex(MeasurementPpi *This, UINT32 PcrIndex, UINT32 *MrIndex) {
  static const UINT8 LowPcrs[8] = {0, 1, 2, 2, 2, 2, 2, 1};
  if (PcrIndex > 15) {
    *MrIndex = 4;
  } else if (PcrIndex > 7) {
    *MrIndex = 3;
  } else {
    *MrIndex = LowPcrs[PcrIndex];
  }
  return EFI_SUCCESS;
}
