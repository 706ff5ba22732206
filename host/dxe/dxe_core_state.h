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
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 open_count;
};

struct ProtocolRecord {
  EFI_GUID guid;
  VOID *interface;
  UINT64 serial;  // install order
  std::vector<OpenRecord> opens;
};

struct HandleRecord {
  UINT64 magic = kHandleMagic;
  size_t id = 0;
  bool alive = true;
  bool persistent = false;  // made by host code: lives even without protocols
  std::string name;
  std::vector<ProtocolRecord> protocols;  // in install order
};

struct EventRecord {
  UINT64 magic = kEventMagic;
  bool alive = true;
  UINT32 type = 0;
  EFI_TPL notify_tpl = 0;
  EFI_EVENT_NOTIFY function = nullptr;
  VOID *context = nullptr;
  bool pending = false;   // a notification is queued
  bool signaled = false;  // signal state (wait events)
  UINT64 signal_serial = 0;
};

// RegisterProtocolNotify: the registration key is a pointer to this record.
struct NotifyRegistration {
  EFI_GUID guid;
  EventRecord *event;
  // Installs of the protocol since the registration that LocateProtocol /
  // LocateHandle(ByRegisterNotify) have not returned yet: (handle, interface).
  std::vector<std::pair<HandleRecord *, VOID *>> fresh;
  bool alive = true;
};

struct PoolBlock {
  size_t size;
  size_t serial;  // the block's number, in allocation order
  std::string origin;
};

// A string package of a list as the string services keep it: decoded once,
// so that each service costs what it reads or changes, not the whole package.
// While edited, the bytes at packages[index] are out of date; ExportList
// writes them again.
struct DecodedStrings {
  size_t index = 0;
  StringPackage text;
  bool edited = false;
};

struct PackageList {
  UINT64 magic = kHiiMagic;
  bool alive = true;
  EFI_GUID guid;
  EFI_HANDLE driver;
  std::vector<std::vector<UINT8>> packages;  // without the END package
  std::vector<DecodedStrings> strings;       // the string packages, in the order of packages
};

struct CallFault {
  std::string service;
  EFI_STATUS status;
  unsigned countdown;  // 0: every call
};

struct DxeCoreState {
  DxeCore *core = nullptr;

  // Tables.
  EFI_SYSTEM_TABLE system = {};
  EFI_BOOT_SERVICES boot = {};
  EFI_RUNTIME_SERVICES runtime = {};
  std::vector<EFI_CONFIGURATION_TABLE> config_tables;
  std::u16string vendor = u"QUNA simulated DXE core";

  // Handles and protocols. Records are never freed before the core dies, so
  // that a stale handle is recognised as dead, never mistaken for a new one.
  std::vector<std::unique_ptr<HandleRecord>> handles;
  UINT64 install_serial = 0;
  EFI_HANDLE core_image = nullptr;  // the core's own image handle (agent of HandleProtocol)
  EFI_HANDLE core_handle = nullptr;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> loaded_images;
  std::vector<std::vector<UINT8>> owned_paths;  // device paths of CreateDeviceHandle

  // Events and TPL.
  std::vector<std::unique_ptr<EventRecord>> events;
  std::vector<std::unique_ptr<NotifyRegistration>> registrations;
  EFI_TPL tpl = TPL_APPLICATION;
  UINT64 signal_serial = 0;

  // Pool.
  std::map<const VOID *, PoolBlock> pool;  // by user pointer
  std::set<const VOID *> freed;            // freed user pointers not reused since
  size_t pool_bytes = 0, peak_bytes = 0, allocations = 0, pool_serial = 0;
  size_t fail_at = 0;  // the AllocationCount value that fails; 0: none
  bool fail_all = false;
  bool allow_leaks = false;

  // Pages (AllocatePages), made on first use, and the memory type of each
  // page that AllocatePages handed out (pages host code took have none).
  std::unique_ptr<GuestPages> pages;
  std::map<EFI_PHYSICAL_ADDRESS, EFI_MEMORY_TYPE> page_types;

  // Calls and faults.
  std::vector<DxeServiceCall> calls;
  std::vector<CallFault> faults;
  std::optional<std::vector<UINT8>> crafted_export;     // DxeCore::CraftExport
  std::optional<std::vector<UINT8>> crafted_languages;  // DxeCore::CraftLanguages
  std::function<std::u16string(const std::u16string &)> crafted_block_to_config;
  std::function<void(const std::string &)> violation_handler;
  int depth = 0;  // nesting of service calls

  // Variables.
  std::vector<Variable> variables;
  std::string variable_file;
  std::function<void(const char *)> file_hook;
  std::vector<std::string> store_errors;  // the commits the file did not take, with their reasons
  StateFolderLock state_lock;             // of the state folder in use, held while the core lives

  // Reset.
  std::vector<DxeReset> resets;

  // HII.
  std::vector<std::unique_ptr<PackageList>> lists;
  std::map<int, std::function<void(EFI_HII_HANDLE, HiiListChange)>> listeners;
  int next_listener = 1;
  EFI_FORM_BROWSER2_PROTOCOL *browser = nullptr;

  // The protocol instances installed on the core handle.
  EFI_HII_DATABASE_PROTOCOL hii_database = {};
  EFI_HII_STRING_PROTOCOL hii_string = {};
  EFI_HII_CONFIG_ROUTING_PROTOCOL hii_config_routing = {};
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL device_path_utilities = {};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL device_path_to_text = {};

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
  EFI_STATUS Result() const { return injected_; }
  EFI_STATUS Done(EFI_STATUS status);
  DxeCoreState &state;

 private:
  size_t index_;
  EFI_STATUS injected_ = EFI_SUCCESS;
  bool fault_checked_ = false, is_faulted_ = false;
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
