#include "host/devices/platform_config_db_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform_setup/platform_setup.h"
#include "support/uefi/pi_pei.h"

namespace quna {

namespace {
PlatformConfigDbModel *Live = nullptr;

PlatformConfigDbModel &LiveModel() {
  if (!Live) {
    fprintf(stderr, "platform configuration database called with no model alive\n");
    abort();
  }
  return *Live;
}
}  // namespace

std::string PlatformTokenName(UINTN Token) {
  switch (Token) {
    case PLATFORM_TOKEN_VIDEO_HORIZONTAL: return "video horizontal resolution";
    case PLATFORM_TOKEN_VIDEO_VERTICAL: return "video vertical resolution";
    case PLATFORM_TOKEN_SETUP_VIDEO_HORIZONTAL: return "setup video horizontal resolution";
    case PLATFORM_TOKEN_SETUP_VIDEO_VERTICAL: return "setup video vertical resolution";
    case PLATFORM_TOKEN_RESOLUTION_FROM_SETUP: return "resolution chosen in setup";
    default: return std::string();
  }
}

PlatformConfigDbModel::PlatformConfigDbModel(DxeCore &Core) : Core_(Core) {
  if (Live) {
    fprintf(stderr, "a second platform configuration database model while one lives\n");
    abort();
  }
  Live = this;
  for (auto &op : Protocol_.Other0To14) op = Unsupported;
  Protocol_.Set8 = Set8;
  Protocol_.Other16 = Unsupported;
  Protocol_.Set32 = Set32;
  Handle_ = Core_.CreateHandle("PlatformConfigDb");
  Core_.InstallProtocol(&Handle_, PlatformConfigDbProtocolGuid, &Protocol_);
}

PlatformConfigDbModel::~PlatformConfigDbModel() {
  Core_.UninstallProtocol(Handle_, PlatformConfigDbProtocolGuid, &Protocol_);
  Live = nullptr;
}

std::optional<UINT64> PlatformConfigDbModel::Value(UINTN Token) const {
  std::optional<UINT64> v;
  for (const auto &w : Writes_)
    if (w.Token == Token) v = w.Value;
  return v;
}

EFI_STATUS PlatformConfigDbModel::Record(UINTN Token, UINT64 Value, unsigned Bits) {
  Writes_.push_back({Token, Value, Bits});
  return Result_;
}

EFI_STATUS EFIAPI PlatformConfigDbModel::Set8(UINTN TokenNumber, UINT8 Value) {
  return LiveModel().Record(TokenNumber, Value, 8);
}
EFI_STATUS EFIAPI PlatformConfigDbModel::Set32(UINTN TokenNumber, UINT32 Value) {
  return LiveModel().Record(TokenNumber, Value, 32);
}
EFI_STATUS EFIAPI PlatformConfigDbModel::Unsupported() {
  ++LiveModel().Unsupported_;
  return EFI_UNSUPPORTED;
}

HobListModel::HobListModel() {
  std::vector<UINT8> phit(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  EFI_HOB_HANDOFF_INFO_TABLE h = {};
  h.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  h.Header.HobLength = sizeof(h);
  h.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  memcpy(phit.data(), &h, sizeof(h));
  Append(phit);
}

void HobListModel::Append(const std::vector<UINT8> &Bytes) { Bytes_.insert(Bytes_.end(), Bytes.begin(), Bytes.end()); }

void HobListModel::AddGuidHob(const EFI_GUID &Name, const std::vector<UINT8> &Data) {
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t{7};
  std::vector<UINT8> hob(length, 0);
  EFI_HOB_GUID_TYPE h = {};
  h.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  h.Header.HobLength = static_cast<UINT16>(length);
  h.Name = Name;
  memcpy(hob.data(), &h, sizeof(h));
  if (!Data.empty()) memcpy(hob.data() + sizeof(h), Data.data(), Data.size());
  Append(hob);
}

void HobListModel::AddRawHob(UINT16 Type, UINT16 HobLength, const std::vector<UINT8> &Body) {
  EFI_HOB_GENERIC_HEADER h = {Type, HobLength, 0};
  std::vector<UINT8> hob(sizeof(h));
  memcpy(hob.data(), &h, sizeof(h));
  hob.insert(hob.end(), Body.begin(), Body.end());
  Append(hob);
}

VOID *HobListModel::Install(DxeCore &Core) {
  std::vector<UINT8> all = Bytes_;
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
  all.insert(all.end(), reinterpret_cast<UINT8 *>(&end), reinterpret_cast<UINT8 *>(&end) + sizeof(end));
  Words_.assign((all.size() + 7) / 8, 0);
  memcpy(Words_.data(), all.data(), all.size());
  // The PHIT records where the list ends.
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Words_.data());
  phit->EfiEndOfHobList = reinterpret_cast<UINTN>(Words_.data()) + all.size() - sizeof(end);
  Core.BootServices()->InstallConfigurationTable(&EfiHobListGuid, Words_.data());
  return Words_.data();
}

}  // namespace quna
