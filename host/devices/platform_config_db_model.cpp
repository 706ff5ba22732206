#include "host/devices/platform_config_db_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform_setup/platform_setup.h"
#include "support/uefi/pi_pei.h"

namespace quna {

namespace {
PlatformConfigDbModel *live = nullptr;

PlatformConfigDbModel &LiveModel() {
  if (!live) {
    fprintf(stderr, "platform configuration database called with no model alive\n");
    abort();
  }
  return *live;
}
}  // namespace

std::string PlatformTokenName(UINTN token) {
  switch (token) {
    case PLATFORM_TOKEN_VIDEO_HORIZONTAL: return "video horizontal resolution";
    case PLATFORM_TOKEN_VIDEO_VERTICAL: return "video vertical resolution";
    case PLATFORM_TOKEN_SETUP_VIDEO_HORIZONTAL: return "setup video horizontal resolution";
    case PLATFORM_TOKEN_SETUP_VIDEO_VERTICAL: return "setup video vertical resolution";
    case PLATFORM_TOKEN_RESOLUTION_FROM_SETUP: return "resolution chosen in setup";
    default: return std::string();
  }
}

PlatformConfigDbModel::PlatformConfigDbModel(DxeCore &core) : core_(core) {
  if (live) {
    fprintf(stderr, "a second platform configuration database model while one lives\n");
    abort();
  }
  live = this;
  for (auto &op : protocol_.Other0To14) op = Unsupported;
  protocol_.Set8 = Set8;
  protocol_.Other16 = Unsupported;
  protocol_.Set32 = Set32;
  handle_ = core_.CreateHandle("PlatformConfigDb");
  core_.InstallProtocol(&handle_, PlatformConfigDbProtocolGuid, &protocol_);
}

PlatformConfigDbModel::~PlatformConfigDbModel() {
  core_.UninstallProtocol(handle_, PlatformConfigDbProtocolGuid, &protocol_);
  live = nullptr;
}

std::optional<UINT64> PlatformConfigDbModel::Value(UINTN token) const {
  std::optional<UINT64> v;
  for (const auto &w : writes_)
    if (w.token == token) v = w.value;
  return v;
}

EFI_STATUS PlatformConfigDbModel::Record(UINTN token, UINT64 value, unsigned bits) {
  writes_.push_back({token, value, bits});
  return result_;
}

EFI_STATUS EFIAPI PlatformConfigDbModel::Set8(UINTN TokenNumber, UINT8 Value) {
  return LiveModel().Record(TokenNumber, Value, 8);
}
EFI_STATUS EFIAPI PlatformConfigDbModel::Set32(UINTN TokenNumber, UINT32 Value) {
  return LiveModel().Record(TokenNumber, Value, 32);
}
EFI_STATUS EFIAPI PlatformConfigDbModel::Unsupported() {
  ++LiveModel().unsupported_;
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

void HobListModel::Append(const std::vector<UINT8> &bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void HobListModel::AddGuidHob(const EFI_GUID &name, const std::vector<UINT8> &data) {
  size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~size_t{7};
  std::vector<UINT8> hob(length, 0);
  EFI_HOB_GUID_TYPE h = {};
  h.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  h.Header.HobLength = static_cast<UINT16>(length);
  h.Name = name;
  memcpy(hob.data(), &h, sizeof(h));
  if (!data.empty()) memcpy(hob.data() + sizeof(h), data.data(), data.size());
  Append(hob);
}

void HobListModel::AddRawHob(UINT16 type, UINT16 hob_length, const std::vector<UINT8> &body) {
  EFI_HOB_GENERIC_HEADER h = {type, hob_length, 0};
  std::vector<UINT8> hob(sizeof(h));
  memcpy(hob.data(), &h, sizeof(h));
  hob.insert(hob.end(), body.begin(), body.end());
  Append(hob);
}

VOID *HobListModel::Install(DxeCore &core) {
  std::vector<UINT8> all = bytes_;
  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(end), 0};
  all.insert(all.end(), reinterpret_cast<UINT8 *>(&end), reinterpret_cast<UINT8 *>(&end) + sizeof(end));
  words_.assign((all.size() + 7) / 8, 0);
  memcpy(words_.data(), all.data(), all.size());
  // The PHIT records where the list ends.
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(words_.data());
  phit->EfiEndOfHobList = reinterpret_cast<UINTN>(words_.data()) + all.size() - sizeof(end);
  core.BootServices()->InstallConfigurationTable(&EfiHobListGuid, words_.data());
  return words_.data();
}

}  // namespace quna
