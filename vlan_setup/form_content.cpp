// What the form shows of its controller: the MAC text and the title, and the
// list of configured VLANs between the main form's two labels.
#include "support/dxe_services/dxe_services.h"
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/print/print.h"
#include "support/strings/strings.h"
#include "vlan_setup/vlan_setup.h"

const VENDOR_DEVICE_PATH VlanFormVendorNode = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
                                               VlanFormSetGuid};

namespace {

// Digits of the texts: two hexadecimal digits per address byte, four for a
// VLAN ID after the "\"; in a list row, the decimal VLAN ID right-aligned
// in four places (an ID of five digits takes five) and the priority.
constexpr UINTN MacDigitsPerByte = 2;
constexpr UINTN VlanIdHexDigits = 4;
constexpr UINTN RowIdField = 4;
constexpr UINTN Uint16DecimalDigits = 5;
constexpr UINTN Uint8DecimalDigits = 3;

// The network mode of the controller: its own simple network protocol, else
// the one nearest to it on its device path, else what its managed network
// service reports (into *Local, which then holds the mode).
EFI_STATUS NetworkModeFind(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_MODE *Local, EFI_SIMPLE_NETWORK_MODE **Mode) {
  EFI_BOOT_SERVICES *Bs = DxeBootServices;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (!EFI_ERROR(Bs->HandleProtocol(Controller, &EfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)))) {
    *Mode = Snp->Mode;
    return EFI_SUCCESS;
  }

  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Controller);
  if (Path != nullptr) {
    EFI_HANDLE Handle = nullptr;
    if (!EFI_ERROR(Bs->LocateDevicePath(&EfiSimpleNetworkProtocolGuid, &Path, &Handle)) &&
        !EFI_ERROR(Bs->HandleProtocol(Handle, &EfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp)))) {
      *Mode = Snp->Mode;
      return EFI_SUCCESS;
    }
  }

  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status =
      Bs->HandleProtocol(Controller, &EfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding));
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) return Status;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = Bs->HandleProtocol(Child, &EfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  if (EFI_ERROR(Status)) {
    Binding->DestroyChild(Binding, Child);
    return Status;
  }
  // An unstarted network still reports its mode; whatever it leaves out
  // reads as zero.
  ClearBytes(Local, sizeof(*Local));
  Status = Mnp->GetModeData(Mnp, nullptr, Local);
  Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return Status;
  *Mode = Local;
  return EFI_SUCCESS;
}

}  // namespace

UINT16 VlanIdFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    const EFI_DEVICE_PATH_PROTOCOL *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    UINTN Length = DevicePathNodeLength(Node);
    if (IsDevicePathEnd(Node) || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - Offset) return 0;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP) {
      if (Length < sizeof(VLAN_DEVICE_PATH)) return 0;
      const UINT8 *Id = Bytes + Offset + offsetof(VLAN_DEVICE_PATH, VlanId);
      return (UINT16)(Id[0] | (Id[1] << 8));
    }
    Offset += Length;
  }
  return 0;
}

EFI_STATUS VlanMacTextBuild(EFI_HANDLE Controller, CHAR16 **MacText) {
  EFI_SIMPLE_NETWORK_MODE Local;
  EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  EFI_STATUS Status = NetworkModeFind(Controller, &Local, &Mode);
  if (EFI_ERROR(Status)) return Status;

  // CurrentAddress holds 32 bytes, whatever the mode claims.
  UINTN Bytes = Mode->HwAddressSize;
  if (Bytes > sizeof(Mode->CurrentAddress.Addr)) Bytes = sizeof(Mode->CurrentAddress.Addr);
  // The address digits, then room for "\", the VLAN ID and the terminator.
  UINTN Capacity = MacDigitsPerByte * Bytes + 1 + VlanIdHexDigits + 1;
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZero(Capacity * sizeof(CHAR16)));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;

  UINTN Position = 0;
  for (UINTN i = 0; i < Bytes; ++i, Position += MacDigitsPerByte)
    ValueToWideText(Text + Position, (Capacity - Position) * sizeof(CHAR16), VALUE_TEXT_HEX_ZERO_PADDED,
                    Mode->CurrentAddress.Addr[i], MacDigitsPerByte);

  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Controller);
  UINT16 VlanId = Path != nullptr ? VlanIdFromDevicePath(Path, DxeDevicePathUtilities->GetDevicePathSize(Path)) : 0;
  if (VlanId != 0) {
    Text[Position++] = u'\\';
    ValueToWideText(Text + Position, (Capacity - Position) * sizeof(CHAR16), VALUE_TEXT_HEX_ZERO_PADDED, VlanId,
                    VlanIdHexDigits);
    Position += VlanIdHexDigits;
  }
  Text[Position] = 0;
  *MacText = Text;
  return EFI_SUCCESS;
}

VOID VlanTitleBuild(const CHAR16 *MacText, CHAR16 *Title) {
  Title[0] = 0;
  WideCopyChecked(Title, VLAN_TITLE_SIZE, u"VLAN Configuration (MAC:");
  WideAppendChecked(Title, VLAN_TITLE_SIZE, MacText);
  WideAppendChecked(Title, VLAN_TITLE_SIZE, u")");
}

VOID VlanTitleSet(VlanControllerContext *Context) {
  CHAR16 Title[VLAN_TITLE_SIZE];
  VlanTitleBuild(Context->MacText, Title);
  StoreString(Context->FormPackageHandle, VLAN_STR_FORM_SET_HELP, Title);
}

VOID VlanRowTextBuild(UINT16 VlanId, UINT8 Priority, CHAR16 *Row) {
  // "  VLAN ID:", the ID, ", Priority:" and the priority: at most 29
  // characters.
  CHAR16 Digits[Uint16DecimalDigits + 1];
  WideCopyChecked(Row, VLAN_ROW_SIZE, u"  VLAN ID:");
  UINTN Position = WideLength(Row);
  ValueToWideText(Digits, sizeof(Digits), 0, VlanId, Uint16DecimalDigits);
  UINTN Count = WideLength(Digits);
  UINTN Pad = Count < RowIdField ? RowIdField - Count : 0;
  FillWords16(Row + Position, Pad, u' ');
  Row[Position + Pad] = 0;
  WideAppendChecked(Row, VLAN_ROW_SIZE, Digits);
  WideAppendChecked(Row, VLAN_ROW_SIZE, u", Priority:");
  ValueToWideText(Digits, sizeof(Digits), 0, Priority, Uint8DecimalDigits);
  WideAppendChecked(Row, VLAN_ROW_SIZE, Digits);
}

UINT16 VlanListRefresh(VlanControllerContext *Context) {
  EFI_VLAN_CONFIG_PROTOCOL *Service = Context->VlanService;
  UINT16 Count = 0;
  EFI_VLAN_FIND_DATA *Entries = nullptr;
  // A failing search shows an empty list; what it may have left in Entries
  // is not ours.
  if (EFI_ERROR(Service->Find(Service, nullptr, &Count, &Entries))) Entries = nullptr;
  if (Entries == nullptr) Count = 0;
  if (Count > VLAN_LIST_MAX) Count = VLAN_LIST_MAX;

  UINT16 Ids[VLAN_LIST_MAX];
  IfrOpcodeBuffer *StartBuffer = CreateOpcodeBuffer();
  IfrOpcodeBuffer *EndBuffer = CreateOpcodeBuffer();
  // A buffer that cannot be made or grown skips this refresh: the form keeps
  // its rows and the ticks keep naming them.
  bool Complete = StartBuffer != nullptr && EndBuffer != nullptr &&
                  AppendLabelOpcode(StartBuffer, VLAN_LABEL_LIST_START) != nullptr &&
                  AppendLabelOpcode(EndBuffer, VLAN_LABEL_LIST_END) != nullptr;
  for (UINT16 Row = 0; Complete && Row < Count; ++Row) {
    CHAR16 Text[VLAN_ROW_SIZE];
    VlanRowTextBuild(Entries[Row].VlanId, Entries[Row].Priority, Text);
    EFI_STRING_ID Prompt = StoreString(Context->FormPackageHandle, 0, Text);
    Complete =
        AppendCheckboxOpcode(StartBuffer, VLAN_QID_FIRST_MARK + Row, VLAN_VARSTORE_ID,
                             offsetof(VlanNvData, RemoveMarks) + Row, Prompt, VLAN_STR_MARK_HELP, 0, 0) != nullptr;
    Ids[Row] = Entries[Row].VlanId;
  }
  if (Complete && !EFI_ERROR(ReplaceFormSection(Context->FormPackageHandle, &VlanFormSetGuid, VLAN_FORM_MAIN,
                                                StartBuffer, EndBuffer))) {
    Context->ListedCount = Count;
    CopyBytes(Context->ListedVlanIds, Ids, Count * sizeof(Ids[0]));
  }

  DestroyOpcodeBuffer(StartBuffer);
  DestroyOpcodeBuffer(EndBuffer);
  if (Entries != nullptr) PoolFree(Entries);
  return Count;
}
