// The device-path utilities and device path to text. Every result is pool
// memory that the caller frees.
#include <stdio.h>
#include <string.h>

#include "host/dxe/dxe_core_state.h"

namespace quna {

// No device path of this platform comes near it; a longer one is taken for
// a walk that lost its end node.
constexpr size_t kMaxDevicePathBytes = 64 * 1024;

size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return 0;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  size_t n = 0;
  for (;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    size_t len = DevicePathNodeLength(node);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || n + len > kMaxDevicePathBytes) return 0;
    n += len;
    if (IsDevicePathEnd(node)) return n;
  }
}

namespace {

// Type, subtype, then the length 4 as a little-endian 16-bit value. The append functions and
// GetNextDevicePathInstance close their results with these bytes.
const UINT8 kEndNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

EFI_DEVICE_PATH_PROTOCOL *PoolPath(DxeCoreState &s, const std::vector<UINT8> &bytes, const char *origin) {
  VOID *p = s.Allocate(bytes.size(), origin);
  if (p) memcpy(p, bytes.data(), bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
}

// The path's bytes without its final end node (0 bytes for a null path).
std::vector<UINT8> Body(const EFI_DEVICE_PATH_PROTOCOL *path, size_t n) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
  return n ? std::vector<UINT8>(p, p + n - 4) : std::vector<UINT8>();
}

// Returns 0 for null or malformed input. The result is a size rather than a status, so the log
// entry carries it as an argument.
UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  ServiceEntry e("DevicePathUtilities.GetDevicePathSize", TPL_NOTIFY);
  size_t n = DevicePathBytes(DevicePath);
  e.Arg(n);
  return n;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  ServiceEntry e("DevicePathUtilities.DuplicateDevicePath", TPL_NOTIFY);
  if (e.Faulted()) return nullptr;
  size_t n = DevicePathBytes(DevicePath);
  if (!n) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, std::vector<UINT8>(p, p + n), "DuplicateDevicePath");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Src2) {
  ServiceEntry e("DevicePathUtilities.AppendDevicePath", TPL_NOTIFY);
  if (e.Faulted()) return nullptr;
  size_t n1 = DevicePathBytes(Src1), n2 = DevicePathBytes(Src2);
  if ((Src1 && !n1) || (Src2 && !n2)) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  // Src1's nodes, then Src2 with its end node; a null path counts as empty.
  std::vector<UINT8> out = Body(Src1, n1);
  if (Src2) {
    const UINT8 *p = reinterpret_cast<const UINT8 *>(Src2);
    out.insert(out.end(), p, p + n2);
  } else {
    out.insert(out.end(), kEndNode, kEndNode + 4);
  }
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, out, "AppendDevicePath");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                  const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  ServiceEntry e("DevicePathUtilities.AppendDeviceNode", TPL_NOTIFY);
  if (e.Faulted()) return nullptr;
  size_t n = DevicePathBytes(DevicePath);
  if (DevicePath && !n) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  std::vector<UINT8> out = Body(DevicePath, n);
  if (DeviceNode) {
    size_t len = DevicePathNodeLength(DeviceNode);
    if (len < 4) return e.Done(EFI_INVALID_PARAMETER), nullptr;
    const UINT8 *p = reinterpret_cast<const UINT8 *>(DeviceNode);
    out.insert(out.end(), p, p + len);
  }
  out.insert(out.end(), kEndNode, kEndNode + 4);
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, out, "AppendDeviceNode");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                          const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance) {
  ServiceEntry e("DevicePathUtilities.AppendDevicePathInstance", TPL_NOTIFY);
  if (e.Faulted()) return nullptr;
  size_t n1 = DevicePathBytes(DevicePath), n2 = DevicePathBytes(DevicePathInstance);
  if (!n2 || (DevicePath && !n1)) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  const UINT8 *p2 = reinterpret_cast<const UINT8 *>(DevicePathInstance);
  std::vector<UINT8> out;
  if (DevicePath) {
    out = Body(DevicePath, n1);
    const UINT8 instance_end[4] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
    out.insert(out.end(), instance_end, instance_end + 4);
  }
  out.insert(out.end(), p2, p2 + n2);
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, out, "AppendDevicePathInstance");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                           UINTN *DevicePathInstanceSize) {
  ServiceEntry e("DevicePathUtilities.GetNextDevicePathInstance", TPL_NOTIFY);
  if (e.Faulted()) return nullptr;
  if (!DevicePathInstance || !DevicePathInstanceSize || !*DevicePathInstance) return nullptr;
  if (!DevicePathBytes(*DevicePathInstance)) return nullptr;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(*DevicePathInstance);
  size_t n = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node;
  for (;;) {
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    if (node->Type == END_DEVICE_PATH_TYPE) break;
    n += DevicePathNodeLength(node);
  }
  std::vector<UINT8> out(p, p + n);
  out.insert(out.end(), kEndNode, kEndNode + 4);
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, out, "GetNextDevicePathInstance");
  if (!r) return nullptr;
  *DevicePathInstanceSize = n + 4;
  *DevicePathInstance = node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE
                            ? nullptr
                            : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(p) + n + 4);
  return r;
}

// The first end node met decides: an instance end means that another instance follows, a final end
// means a single one. Null and malformed paths give FALSE.
BOOLEAN EFIAPI IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  ServiceEntry e("DevicePathUtilities.IsDevicePathMultiInstance", TPL_NOTIFY);
  if (!DevicePathBytes(DevicePath)) return FALSE;
  const UINT8 *p = reinterpret_cast<const UINT8 *>(DevicePath);
  for (size_t n = 0;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    if (node->Type == END_DEVICE_PATH_TYPE) return node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE;
    n += DevicePathNodeLength(node);
  }
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  ServiceEntry e("DevicePathUtilities.CreateDeviceNode", TPL_NOTIFY);
  e.Arg(NodeType).Arg(NodeSubType).Arg(NodeLength);
  if (e.Faulted()) return nullptr;
  if (NodeLength < 4) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  std::vector<UINT8> out(NodeLength, 0);
  out[0] = NodeType;
  out[1] = NodeSubType;
  out[2] = (UINT8)NodeLength;
  out[3] = (UINT8)(NodeLength >> 8);
  EFI_DEVICE_PATH_PROTOCOL *r = PoolPath(e.state, out, "CreateDeviceNode");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

// ---- Text ---------------------------------------------------------------------------

std::string Hex(const UINT8 *p, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Prints 36 characters, which fit the buffer with their terminator. Unlike DxeGuidText it does not
// replace known GUIDs by names, so the text keeps its standard form.
std::string GuidLower(const EFI_GUID &g) {
  char b[40];
  snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
           g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

// The text of one node, in the standard device-path text forms; the
// hexadecimal digits of dumps and GUIDs are lower case. A node of a kind this
// core does not know prints as Path(type,subtype,data).
std::string NodeText(const EFI_DEVICE_PATH_PROTOCOL *node, bool allow_shortcuts) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(node);
  size_t len = DevicePathNodeLength(node);
  char b[96];
  if (node->Type == END_DEVICE_PATH_TYPE) return node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE ? "," : "";
  if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP && len == sizeof(PCI_DEVICE_PATH)) {
    auto *n = reinterpret_cast<const PCI_DEVICE_PATH *>(node);
    snprintf(b, sizeof b, "Pci(0x%x,0x%x)", n->Device, n->Function);
    return b;
  }
  if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_VENDOR_DP && len >= sizeof(VENDOR_DEVICE_PATH)) {
    EFI_GUID g;
    memcpy(&g, p + 4, 16);
    std::string s = "VenHw(" + GuidLower(g);
    if (len > 20) s += "," + Hex(p + 20, len - 20);
    return s + ")";
  }
  if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_DP && len == sizeof(ACPI_HID_DEVICE_PATH)) {
    UINT32 hid, uid;
    memcpy(&hid, p + 4, 4);
    memcpy(&uid, p + 8, 4);
    constexpr UINT32 kPciRootBridge = EISA_PNP_ID(0x0A03);  // PNP0A03
    constexpr UINT32 kPnpVendorMask = 0xFFFF;               // the compressed "PNP" of EISA_PNP_ID
    if (allow_shortcuts && hid == kPciRootBridge) {
      snprintf(b, sizeof b, "PciRoot(0x%x)", uid);
    } else if ((hid & kPnpVendorMask) == EISA_PNP_ID(0)) {
      snprintf(b, sizeof b, "Acpi(PNP%04X,%u)", hid >> 16, uid);
    } else {
      snprintf(b, sizeof b, "Acpi(0x%08x,0x%x)", hid, uid);
    }
    return b;
  }
  if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_MAC_ADDR_DP && len == sizeof(MAC_ADDR_DEVICE_PATH)) {
    auto *n = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(node);
    // Ethernet (and interface type 0) addresses are 6 bytes; others the whole field.
    size_t size = (n->IfType == 0 || n->IfType == 1) ? 6 : 32;
    snprintf(b, sizeof b, ",0x%x)", n->IfType);
    return "MAC(" + Hex(n->MacAddress.Addr, size) + b;
  }
  if (node->Type == MESSAGING_DEVICE_PATH && node->SubType == MSG_VLAN_DP && len == sizeof(VLAN_DEVICE_PATH)) {
    UINT16 id;
    memcpy(&id, p + 4, 2);
    snprintf(b, sizeof b, "Vlan(%u)", id);
    return b;
  }
  snprintf(b, sizeof b, "Path(%u,%u", node->Type, node->SubType);
  std::string s = b;
  if (len > 4) s += "," + Hex(p + 4, len - 4);
  return s + ")";
}

// The nodes' texts joined by "/", instances by ",". Path is well-formed.
std::string PathText(const EFI_DEVICE_PATH_PROTOCOL *device_path, bool allow_shortcuts) {
  const UINT8 *p = reinterpret_cast<const UINT8 *>(device_path);
  std::string text;
  bool after_separator = true;
  for (size_t n = 0;;) {
    auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + n);
    if (IsDevicePathEnd(node)) break;
    std::string t = NodeText(node, allow_shortcuts);
    if (t == ",") {
      text += t;
      after_separator = true;
    } else {
      if (!after_separator) text += "/";
      text += t;
      after_separator = false;
    }
    n += DevicePathNodeLength(node);
  }
  return text;
}

CHAR16 *PoolText(DxeCoreState &s, const std::string &text, const char *origin) {
  auto *out = static_cast<CHAR16 *>(s.Allocate((text.size() + 1) * 2, origin));
  if (!out) return nullptr;
  for (size_t i = 0; i < text.size(); ++i) out[i] = (unsigned char)text[i];
  out[text.size()] = 0;
  return out;
}

CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  ServiceEntry e("DevicePathToText.ConvertDeviceNodeToText", TPL_NOTIFY);
  e.Arg(DisplayOnly).Arg(AllowShortcuts);
  if (e.Faulted()) return nullptr;
  if (!DeviceNode || DevicePathNodeLength(DeviceNode) < 4) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  std::string text = NodeText(DeviceNode, AllowShortcuts);
  e.Text(text);
  CHAR16 *r = PoolText(e.state, text, "ConvertDeviceNodeToText");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  ServiceEntry e("DevicePathToText.ConvertDevicePathToText", TPL_NOTIFY);
  e.Arg(DisplayOnly).Arg(AllowShortcuts);
  if (e.Faulted()) return nullptr;
  if (!DevicePathBytes(DevicePath)) return e.Done(EFI_INVALID_PARAMETER), nullptr;
  const std::string text = PathText(DevicePath, AllowShortcuts);
  e.Text(text);
  CHAR16 *r = PoolText(e.state, text, "ConvertDevicePathToText");
  e.Done(r ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  return r;
}

}  // namespace

std::string DxeDevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return DevicePathBytes(path) ? PathText(path, true) : std::string();
}

void FillDevicePathUtilities(EFI_DEVICE_PATH_UTILITIES_PROTOCOL &p) {
  p.GetDevicePathSize = GetDevicePathSize;
  p.DuplicateDevicePath = DuplicateDevicePath;
  p.AppendDevicePath = AppendDevicePath;
  p.AppendDeviceNode = AppendDeviceNode;
  p.AppendDevicePathInstance = AppendDevicePathInstance;
  p.GetNextDevicePathInstance = GetNextDevicePathInstance;
  p.IsDevicePathMultiInstance = IsDevicePathMultiInstance;
  p.CreateDeviceNode = CreateDeviceNode;
}

void FillDevicePathToText(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL &p) {
  p.ConvertDeviceNodeToText = ConvertDeviceNodeToText;
  p.ConvertDevicePathToText = ConvertDevicePathToText;
}

}  // namespace quna
