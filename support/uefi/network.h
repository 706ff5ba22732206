// Network protocols: simple network (UEFI 2.10, section 24.1), service
// binding (section 11.6), managed network (section 28.1) and VLAN
// configuration (section 28.2).
#pragma once

#include "support/uefi/device_path.h"
#include "support/uefi/system_table.h"

// Section 24.1.
#define MAX_MCAST_FILTER_CNT 16

// A byte array has alignment 1, and its octets are kept in the order they are written, so the
// host's byte order does not enter.
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// The union carries no tag of which view is in use; MCastIpToMac and its managed network
// counterpart take a separate BOOLEAN for that. Writing v4 sets just the first 4 of the 16 bytes.
// The UINT32 view raises the alignment to 4, so a plain byte buffer cast to this type may be
// misaligned.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16, "IP address");
// The mode structure below embeds nineteen of these, so a different size would shift every field
// after MCastFilter. Ethernet uses the first 6 of the 32 bytes.
static_assert(sizeof(EFI_MAC_ADDRESS) == 32, "MAC address");

// The values run 0, 1, 2 and the fixed underlying type keeps them 4 bytes wide, like the State
// field they are compared with. Start and Initialize climb one step each; Shutdown and Stop go
// back down in the reverse order.
enum EFI_SIMPLE_NETWORK_STATE : UINT32 {
  EfiSimpleNetworkStopped,
  EfiSimpleNetworkStarted,
  EfiSimpleNetworkInitialized,
};

// The driver owns and updates this block; callers read it and change settings through the
// protocol's functions. The managed network's GetModeData fills a caller's buffer of this same
// type.
struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  // Counts the leading bytes of an EFI_MAC_ADDRESS that are significant. Compare addresses over
  // this length, not over all 32 bytes, since the tail is padding.
  UINT32 HwAddressSize;
  // Transmit checks a nonzero HeaderSize against this value; for Ethernet it is 14, two 6-byte
  // addresses and a 2-byte type.
  UINT32 MediaHeaderSize;
  UINT32 MaxPacketSize;
  UINT32 NvRamSize;
  // The unit of NVRAM access: Offset and BufferSize in an NvData call must be multiples of it.
  UINT32 NvRamAccessSize;
  UINT32 ReceiveFilterMask;
  // The filters now in force, a subset of the supported bits in ReceiveFilterMask.
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  // Just the first MCastFilterCount entries of MCastFilter are meaningful; the array itself has a
  // fixed 16 slots whatever the hardware supports.
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Means something only when MediaPresentSupported is true; otherwise a FALSE here does not prove
  // that the cable is out.
  BOOLEAN MediaPresent;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, HwAddressSize) == 4, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilterCount) == 36, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40, "simple network mode layout");
// The filter array starts at 40 and takes 16 * 32 = 512 bytes, which gives 552. Changing
// MAX_MCAST_FILTER_CNT would move this and every later field.
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, BroadcastAddress) == 584, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, PermanentAddress) == 616, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MacAddressChangeable) == 649, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MultipleTxSupported) == 650, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresentSupported) == 651, "simple network mode layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652, "simple network mode layout");
// The last field ends at byte 653, and the 4-byte alignment of the UINT32 members rounds the size
// up to 656.
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656, "simple network mode size");

struct EFI_NETWORK_STATISTICS;
struct EFI_SIMPLE_NETWORK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_START)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STOP)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_INITIALIZE)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRxBufferSize,
                                                          UINTN ExtraTxBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RESET)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_SHUTDOWN)(EFI_SIMPLE_NETWORK_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE_FILTERS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                                               UINT32 Disable, BOOLEAN ResetMCastFilter,
                                                               UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATION_ADDRESS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                               EFI_MAC_ADDRESS *New);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_STATISTICS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                          UINTN *StatisticsSize,
                                                          EFI_NETWORK_STATISTICS *StatisticsTable);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                                               EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_NVDATA)(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                                      UINTN Offset, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_GET_STATUS)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                                                          VOID **TxBuf);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_TRANSMIT)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                                        UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                        EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_NETWORK_RECEIVE)(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                                       UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                                       EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_NETWORK_START Start;
  EFI_SIMPLE_NETWORK_STOP Stop;
  EFI_SIMPLE_NETWORK_INITIALIZE Initialize;
  EFI_SIMPLE_NETWORK_RESET Reset;
  EFI_SIMPLE_NETWORK_SHUTDOWN Shutdown;
  EFI_SIMPLE_NETWORK_RECEIVE_FILTERS ReceiveFilters;
  EFI_SIMPLE_NETWORK_STATION_ADDRESS StationAddress;
  EFI_SIMPLE_NETWORK_STATISTICS Statistics;
  EFI_SIMPLE_NETWORK_MCAST_IP_TO_MAC MCastIpToMac;
  EFI_SIMPLE_NETWORK_NVDATA NvData;
  EFI_SIMPLE_NETWORK_GET_STATUS GetStatus;
  EFI_SIMPLE_NETWORK_TRANSMIT Transmit;
  EFI_SIMPLE_NETWORK_RECEIVE Receive;
  EFI_EVENT WaitForPacket;
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Start) == 8, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Stop) == 16, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Initialize) == 24, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Reset) == 32, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Shutdown) == 40, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, ReceiveFilters) == 48, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, StationAddress) == 56, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Statistics) == 64, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, MCastIpToMac) == 72, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, NvData) == 80, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, GetStatus) == 88, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Transmit) == 96, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Receive) == 104, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket) == 112, "simple network layout");
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120, "simple network layout");
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128, "simple network size");

// Section 11.6: the service binding that every network service offers on its
// controller to make and destroy child handles.
struct EFI_SERVICE_BINDING_PROTOCOL;
// ChildHandle is input as well as output: a null handle asks for a new one, while any other value
// is taken as an existing handle to install on. Set it to null before the call.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);
// The structure has the same shape for different services, so the GUID used for the lookup decides
// what kind of child CreateChild makes. A child from CreateChild goes back through DestroyChild of
// the same instance.
struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8, "service binding layout");
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16, "service binding size");

// Section 28.1.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  // Zero turns the timeout off; otherwise a received packet left too long in the queue is dropped.
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // An Ethernet type in host byte order; 0 accepts every type.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  // When TRUE, the driver no longer polls on a timer, and the client has to call Poll itself to
  // keep traffic moving.
  BOOLEAN DisableBackgroundPolling;
};
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, TransmitQueueTimeoutValue) == 4, "MNP config layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8, "MNP config layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10, "MNP config layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16, "MNP config layout");
// Seven one-byte flags fill offsets 10 to 16; the 17 bytes are then padded to 20 for the UINT32
// members.
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20, "MNP config size");

struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN;
struct EFI_MANAGED_NETWORK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                              EFI_SIMPLE_NETWORK_MODE *SnpModeData);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                          EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                                                EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                         EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                        EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);
struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Configure) == 8, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, McastIpToMac) == 16, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Groups) == 24, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Receive) == 40, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Cancel) == 48, "managed network layout");
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 56, "managed network layout");
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64, "managed network size");

// Section 28.2. Find hands back a pool array that the caller frees.
struct EFI_VLAN_FIND_DATA {
  UINT16 VlanId;
  UINT8 Priority;
};
static_assert(offsetof(EFI_VLAN_FIND_DATA, Priority) == 2, "VLAN find data layout");
// The fields need 3 bytes, and the alignment of UINT16 pads each entry to 4, which is the stride
// of the array Find returns.
static_assert(sizeof(EFI_VLAN_FIND_DATA) == 4, "VLAN find data size");

struct EFI_VLAN_CONFIG_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_SET)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId, UINT8 Priority);
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_FIND)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 *VlanId, UINT16 *NumberOfVlan,
                                                 EFI_VLAN_FIND_DATA **Entries);
typedef EFI_STATUS(EFIAPI *EFI_VLAN_CONFIG_REMOVE)(EFI_VLAN_CONFIG_PROTOCOL *This, UINT16 VlanId);
struct EFI_VLAN_CONFIG_PROTOCOL {
  EFI_VLAN_CONFIG_SET Set;
  EFI_VLAN_CONFIG_FIND Find;
  EFI_VLAN_CONFIG_REMOVE Remove;
};
static_assert(offsetof(EFI_VLAN_CONFIG_PROTOCOL, Find) == 8, "VLAN config layout");
static_assert(offsetof(EFI_VLAN_CONFIG_PROTOCOL, Remove) == 16, "VLAN config layout");
static_assert(sizeof(EFI_VLAN_CONFIG_PROTOCOL) == 24, "VLAN config size");

// The largest VLAN ID an IEEE 802.1Q tag can carry for a real VLAN, and the
// largest priority.
#define VLAN_ID_MAX 4094
#define VLAN_PRIORITY_MAX 7

// An inline variable is one object across all translation units, so its address can be stored and
// shared. The first field is a number: 0xA19832B9 lies in memory as B9 32 98 A1.
inline constexpr EFI_GUID EfiSimpleNetworkProtocolGuid = {
    0xA19832B9, 0xAC25, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// Looked up on the network controller, this yields the service binding; the protocol under the
// next GUID is then found on the child handle that CreateChild returns.
inline constexpr EFI_GUID EfiManagedNetworkServiceBindingProtocolGuid = {
    0xF36FF770, 0xA7E1, 0x42CF, {0x9E, 0xD2, 0x56, 0xF0, 0xF2, 0x71, 0xF4, 0x4C}};
inline constexpr EFI_GUID EfiManagedNetworkProtocolGuid = {
    0x7AB33A91, 0xACE5, 0x4326, {0xB5, 0x72, 0xE7, 0xEE, 0x33, 0xD3, 0x9F, 0x16}};
inline constexpr EFI_GUID EfiVlanConfigProtocolGuid = {
    0x9E23D768, 0xD2F3, 0x4366, {0x9F, 0xC3, 0x3A, 0x7A, 0xBA, 0x86, 0x43, 0x74}};
