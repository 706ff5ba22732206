// HashLogExtendEvent with any event header, event size and data length, in a
// trust domain made for each input (a fresh HOB list). Every buffer is a heap
// block of exactly its size; an event size the service must refuse comes
// with a small buffer, so that reading it would show.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include <vector>

#include "host/devices/chipset.h"
#include "host/pei/pei_core.h"
#include "td_measure/td_measure.h"

// Byte 0: bit 0 a null header, bit 1 null event data, bit 2 null data to
// hash, bit 3 a zero data length; then the 346 header bytes (shorter input:
// zeros); the rest is the data to hash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  const UINT8 Flags = Data[0];
  MeasurementEventHeader Header;
  memset(&Header, 0, sizeof(Header));
  const size_t HeaderBytes = Size - 1 < sizeof(Header) ? Size - 1 : sizeof(Header);
  memcpy(&Header, Data + 1, HeaderBytes);
  std::vector<UINT8> Hashed(Data + 1 + HeaderBytes, Data + Size);
  if (Hashed.empty()) Hashed.push_back(0);
  std::vector<UINT8> Event(Header.EventSize <= CC_EVENT_SIZE_MAX + 16 ? Header.EventSize : 16, 0x5C);

  quna::Machine Machine({.tdx = true});
  quna::Chipset Chipset(Machine, quna::ChipsetKind::Q35);
  quna::PeiCore Core(Machine);
  auto *Ppi = static_cast<MeasurementPpi *>(MeasurementPpiDescriptor.Ppi);
  std::array<std::array<uint8_t, 48>, 3> Before = {Machine.Rtmr(0), Machine.Rtmr(1), Machine.Rtmr(2)};
  EFI_STATUS Status =
      Ppi->HashLogExtendEvent(Ppi, 0, (Flags & 4) ? nullptr : Hashed.data(), (Flags & 8) ? 0 : Hashed.size(),
                              (Flags & 1) ? nullptr : &Header, (Flags & 2) || Event.empty() ? nullptr : Event.data());
  // A refused call changes no RTMR: a measurement never goes unrecorded.
  if (Status == EFI_INVALID_PARAMETER)
    for (unsigned i = 0; i < 3; ++i)
      if (Machine.Rtmr(i) != Before[i]) abort();
  return 0;
}
