// Internals of the simulated DXE core, shared by its translation units. Not
// for use outside host/dxe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/dxe/dxe_core.h"
#include "host/dxe/state_folder_lock.h"
#include "host/dxe/string_package.h"
#include "host/dxe/variable_file.h"
#include "host/machine/guest_pages.h"

namespace quna {

constexpr UINT64 kHandleMagic = 0x454C444E41485851ULL;  // "QXHANDLE"
constexpr UINT64 kEventMagic = 0x544E455645585851ULL;   // "QXEVENT"
constexpr UINT64 kHiiMagic = 0x5453494C49495851ULL;     // "QXIILIST"

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct ProtocolRecord {
  EFI_GUID Guid;
  VOID *Interface;
  UINT64 Serial;  // install order
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  UINT64 Magic = kHandleMagic;
  size_t Id = 0;
  bool Alive = true;
  bool Persistent = false;  // made by host code: lives even without protocols
  std::string Name;
  std::vector<ProtocolRecord> Protocols;  // in install order
};

struct EventRecord {
  UINT64 Magic = kEventMagic;
  bool Alive = true;
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Function = nullptr;
  VOID *Context = nullptr;
  bool Pending = false;   // a notification is queued
  bool Signaled = false;  // signal state (wait events)
  UINT64 SignalSerial = 0;
};

// RegisterProtocolNotify: the registration key is a pointer to this record.
struct NotifyRegistration {
  EFI_GUID Guid;
  EventRecord *Event;
  // Installs of the protocol since the registration that LocateProtocol /
  // LocateHandle(ByRegisterNotify) have not returned yet: (handle, interface).
  std::vector<std::pair<HandleRecord *, VOID *>> Fresh;
  bool Alive = true;
};

struct PoolBlock {
  size_t Size;
  size_t Serial;  // the block's number, in allocation order
  std::string Origin;
};

// A string package of a list as the string services keep it: decoded once,
// so that each service costs what it reads or changes, not the whole package.
// While Edited, the bytes at Packages[Index] are out of date; ExportList
// writes them again.
struct DecodedStrings {
  size_t Index = 0;
  StringPackage Text;
  bool Edited = false;
};

struct PackageList {
  UINT64 Magic = kHiiMagic;
  bool Alive = true;
  EFI_GUID Guid;
  EFI_HANDLE Driver;
  std::vector<std::vector<UINT8>> Packages;  // without the END package
  std::vector<DecodedStrings> Strings;       // the string packages, in the order of Packages
};

struct CallFault {
  std::string Service;
  EFI_STATUS Status;
  unsigned Countdown;  // 0: every call
};

struct DxeCoreState {
  DxeCore *Core = nullptr;

  // Tables.
  EFI_SYSTEM_TABLE System = {};
  EFI_BOOT_SERVICES Boot = {};
  EFI_RUNTIME_SERVICES Runtime = {};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  std::u16string Vendor = u"QUNA simulated DXE core";

  // Handles and protocols. Records are never freed before the core dies, so
  // that a stale handle is recognised as dead, never mistaken for a new one.
  std::vector<std::unique_ptr<HandleRecord>> Handles;
  UINT64 InstallSerial = 0;
  EFI_HANDLE CoreImage = nullptr;  // the core's own image handle (agent of HandleProtocol)
  EFI_HANDLE CoreHandle = nullptr;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> LoadedImages;
  std::vector<std::vector<UINT8>> OwnedPaths;  // device paths of CreateDeviceHandle

  // Events and TPL.
  std::vector<std::unique_ptr<EventRecord>> Events;
  std::vector<std::unique_ptr<NotifyRegistration>> Registrations;
  EFI_TPL Tpl = TPL_APPLICATION;
  UINT64 SignalSerial = 0;

  // Pool.
  std::map<const VOID *, PoolBlock> Pool;  // by user pointer
  std::set<const VOID *> Freed;            // freed user pointers not reused since
  size_t PoolBytes = 0, PeakBytes = 0, Allocations = 0, PoolSerial = 0;
  size_t FailAt = 0;  // the AllocationCount value that fails; 0: none
  bool FailAll = false;
  bool AllowLeaks = false;

  // Pages (AllocatePages), made on first use, and the memory type of each
  // page that AllocatePages handed out (pages host code took have none).
  std::unique_ptr<GuestPages> Pages;
  std::map<EFI_PHYSICAL_ADDRESS, EFI_MEMORY_TYPE> PageTypes;

  // Calls and faults.
  std::vector<DxeServiceCall> Calls;
  std::vector<CallFault> Faults;
  std::optional<std::vector<UINT8>> CraftedExport;     // DxeCore::CraftExport
  std::optional<std::vector<UINT8>> CraftedLanguages;  // DxeCore::CraftLanguages
  std::function<std::u16string(const std::u16string &)> CraftedBlockToConfig;
  std::function<void(const std::string &)> ViolationHandler;
  int Depth = 0;  // nesting of service calls

  // Variables.
  std::vector<Variable> Variables;
  std::string VariableFile;
  std::function<void(const char *)> FileHook;
  std::vector<std::string> StoreErrors;  // the commits the file did not take, with their reasons
  StateFolderLock StateLock;             // of the state folder in use, held while the core lives

  // Reset.
  std::vector<DxeReset> Resets;

  // HII.
  std::vector<std::unique_ptr<PackageList>> Lists;
  std::map<int, std::function<void(EFI_HII_HANDLE, HiiListChange)>> Listeners;
  int NextListener = 1;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;

  // The protocol instances installed on the core handle.
  EFI_HII_DATABASE_PROTOCOL HiiDatabase = {};
  EFI_HII_STRING_PROTOCOL HiiString = {};
  EFI_HII_CONFIG_ROUTING_PROTOCOL HiiConfigRouting = {};
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL DevicePathUtilities = {};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL DevicePathToText = {};

  // --- helpers (dxe_core.cpp) ---
  void Violation(const std::string &message);
  HandleRecord *LiveHandle(EFI_HANDLE handle) const;  // null when not a live handle
  EventRecord *LiveEvent(EFI_EVENT event) const;
  ProtocolRecord *FindProtocol(HandleRecord *handle, const EFI_GUID &guid) const;
  HandleRecord *NewHandle(const char *name, bool persistent);
  void DropIfEmpty(HandleRecord *handle);
  std::string HandleText(EFI_HANDLE handle) const;

  // Pool (pool.cpp): origin names what allocated it, for leak reports.
  VOID *Allocate(size_t size, const char *origin, bool injectable = true);
  EFI_STATUS Free(VOID *buffer, const char *origin);
  void ReleasePool();  // frees every block, at the end of the core

  // Protocols (protocol_database.cpp).
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, VOID *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface);
  EFI_STATUS Open(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface, EFI_HANDLE agent, EFI_HANDLE controller,
                  UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent, EFI_HANDLE controller);

  // Events and TPL (events.cpp).
  void Signal(EventRecord *event);
  void DispatchAbove(EFI_TPL level);
  EFI_TPL Raise(EFI_TPL new_tpl);
  void Restore(EFI_TPL old_tpl);
  void CloseEventRecord(EventRecord *event);

  // Variables (variables.cpp).
  EFI_STATUS SetVar(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const VOID *data);
  Variable *FindVar(const CHAR16 *name, const EFI_GUID &guid);
  bool SaveVariableFile(std::string *error);

  // HII (hii_database.cpp).
  PackageList *LiveList(EFI_HII_HANDLE handle) const;
  void NotifyListeners(PackageList *list, HiiListChange change);
  std::vector<UINT8> ExportList(PackageList &list) const;  // writes edited string packages back first
};

// The entry guard of every service: finds the current core (a call with no
// core alive aborts), records the call, checks the TPL rule (a service called
// above its highest level is a violation) and applies an injected fault.
class ServiceEntry {
 public:
  ServiceEntry(const char *service, EFI_TPL max_tpl);
  ~ServiceEntry();
  ServiceEntry &Handle(EFI_HANDLE h);
  ServiceEntry &Guid(const EFI_GUID *g);
  ServiceEntry &Text(const std::string &t);
  ServiceEntry &Arg(UINT64 a);
  // True when an injected fault decides the result (Result() is its status).
  bool Faulted();
  EFI_STATUS Result() const { return Injected; }
  EFI_STATUS Done(EFI_STATUS status);
  DxeCoreState &S;

 private:
  size_t Index;
  EFI_STATUS Injected = EFI_SUCCESS;
  bool FaultChecked = false, IsFaulted = false;
};

// The variable services of the runtime services table (variables.cpp).
EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data);

// CRC-32 of CalculateCrc32 and the table headers (IEEE 802.3, reflected).
UINT32 Crc32(const VOID *data, size_t size);
void UpdateTableCrcs(DxeCoreState &s);

// The protocol database's searches (protocol_database.cpp): the live handles
// carrying guid in install order of the protocol; a live registration of
// RegisterProtocolNotify; the search of LocateHandle and LocateHandleBuffer.
std::vector<HandleRecord *> HandlesByProtocol(DxeCoreState &s, const EFI_GUID &guid);
NotifyRegistration *LiveRegistration(DxeCoreState &s, VOID *key);
EFI_STATUS Search(DxeCoreState &s, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                  std::vector<EFI_HANDLE> &out);

// The driver model (driver_model.cpp): ConnectController and
// DisconnectController without their entry guard; depth counts the recursion.
EFI_STATUS Connect(DxeCoreState &s, EFI_HANDLE controller, EFI_HANDLE *driver_image_handle,
                   EFI_DEVICE_PATH_PROTOCOL *remaining, bool recursive, int depth);
EFI_STATUS Disconnect(DxeCoreState &s, EFI_HANDLE controller, EFI_HANDLE driver_image_handle, EFI_HANDLE child_handle);
// ConnectController from host code (not recorded).
EFI_STATUS ConnectFromHost(DxeCoreState &s, EFI_HANDLE controller, bool recursive);

// The tables of functions, each filled by its own translation unit.
void FillBootServices(EFI_BOOT_SERVICES &bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &rt);
void FillHiiDatabase(EFI_HII_DATABASE_PROTOCOL &p);
void FillHiiString(EFI_HII_STRING_PROTOCOL &p);
void FillHiiConfigRouting(EFI_HII_CONFIG_ROUTING_PROTOCOL &p);
void FillDevicePathUtilities(EFI_DEVICE_PATH_UTILITIES_PROTOCOL &p);
void FillDevicePathToText(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL &p);

size_t Ucs2Length(const CHAR16 *text);
// Leaves the scenario (DxeCore::RunScenario): never returns.
[[noreturn]] void DxeEscape(const char *reason, UINT64 value);
// The device path's size with its end node, 0 when malformed (a node shorter
// than its header, or longer than 64 KiB in total).
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace quna
