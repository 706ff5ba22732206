// The simulated DXE core: boot services, runtime services (variables, reset),
// the HII database, HII string and config routing protocols, and the
// device-path utilities, with the services' documented semantics as far as
// the DXE modules rely on them.
//
// How a test uses it:
//
//   quna::DxeCore core;                                  // one per test; it becomes the current core
//   EFI_HANDLE image = core.CreateImageHandle("VlanSetup");
//   EXPECT_EQ(EFI_SUCCESS, VlanSetupEntry(image, core.SystemTable()));
//   EFI_HANDLE nic = core.CreateDeviceHandle(path);  // a controller with a device path
//   core.InstallProtocol(&nic, EfiVlanConfigProtocolGuid, &vlan_config);
//   core.BootServices()->ConnectController(nic, nullptr, nullptr, TRUE);
//   EXPECT_EQ(1u, core.CallCount("OpenProtocol"));
//   core.FailCall("AllocatePool", EFI_OUT_OF_RESOURCES, 2);  // the 2nd AllocatePool from now fails
//   core.FailAllocation(3);                                  // the 3rd pool allocation from now fails
//   core.CraftExport(bytes);                      // ExportPackageLists answers with crafted bytes
//   quna::SweepAllocationFailures(core, Step);    // each allocation of Step failing in turn (alloc_sweep.h)
//   ...                                            // ~DxeCore frees everything and reports leaks
//
// The EFIAPI service thunks in the tables reach the current core; creating a
// second core while one lives is a misuse. Services called by firmware code
// are recorded (Calls()) and can be made to fail (FailCall); the host-side
// helpers of this class (InstallProtocol, SetVariable, ...) are neither
// recorded nor subject to injected faults, but they obey the same rules
// (installing a protocol signals its notify events, for example).
//
// A misuse that the core detects (a free of a foreign or freed pointer, a
// service called above its task priority level, a pool leak at the end) is a
// violation: by default it prints the message and aborts the program, so it
// cannot go unnoticed; a test of the core itself can collect violations
// instead with OnViolation().
//
// Rules worth knowing: fresh pool memory is filled with 0xAF, not zeros,
// and under AddressSanitizer the bytes just before and after a pool block are
// poisoned, so that a read past a block is reported where it happens;
// uninstalling a protocol that a driver holds by driver first asks that
// driver to stop (DisconnectController) and is refused with EFI_ACCESS_DENIED
// when an open that holds it is left; a handle made by host code lives on
// without protocols; GetVariable refuses a null buffer only when the size
// given is large enough (a smaller one is a size probe); config routing's
// choices are listed in config_routing.cpp.
//
// ResetSystem does not return: it is recorded and leaves through the simulated
// machine's escape (Machine::Escape("reset"), a longjmp to the innermost
// Machine::RunScenario, which unwinds no module frames). A test whose code may
// reset runs that code inside DxeCore::RunScenario (or Machine::RunScenario).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/uefi/base.h"
#include "support/uefi/device_path.h"
#include "support/uefi/driver_model.h"
#include "support/uefi/hii.h"
#include "support/uefi/system_table.h"

namespace quna {

struct DxeCoreState;  // the core's internals (host/dxe/dxe_core_state.h)
class GuestPages;     // host/machine/guest_pages.h

// One recorded service call.
struct DxeServiceCall {
  // "OpenProtocol", "SetVariable", ... for boot and runtime services;
  // "HiiDatabase.NewPackageList", "HiiString.GetString",
  // "ConfigRouting.BlockToConfig", "DevicePathUtilities.AppendDeviceNode",
  // "DevicePathToText.ConvertDevicePathToText" for the protocols.
  std::string service;
  EFI_HANDLE handle = nullptr;  // the handle the call concerns, when it has one
  EFI_GUID guid = {};           // the protocol, vendor or table GUID, when it has one
  bool has_guid = false;
  std::string text;  // a variable name, language or configuration string (UTF-8)
  // Further key arguments, in the service's own order, e.g. OpenProtocol:
  // {Agent, Controller, Attributes}; AllocatePool: {PoolType, Size};
  // SetVariable: {Attributes, DataSize}; RaiseTPL/RestoreTPL: {Tpl};
  // CreateEvent: {Type, NotifyTpl}; ResetSystem: {ResetType, ResetStatus, DataSize}.
  std::vector<UINT64> args;
  EFI_STATUS status = EFI_SUCCESS;  // what it returned (null results of the
                                    // pointer-returning protocols read as EFI_OUT_OF_RESOURCES)
  bool injected = false;            // the status came from FailCall
  std::string ToString() const;
};

// One open of a protocol, as OpenProtocolInformation reports it.
struct DxeOpenInfo {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 open_count;
};

// A recorded ResetSystem.
struct DxeReset {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<UINT8> data;
  const void *caller = nullptr;  // where ResetSystem returns to: inside the image that asked
};

// A run of the core's guest memory pages, as a memory map lists it.
struct DxeMemoryRange {
  UINT64 start;
  UINT64 pages;
  // EfiConventionalMemory for free pages; the type AllocatePages was given;
  // for pages host code took directly (the image loader's),
  // EfiBootServicesCode with `host` set.
  EFI_MEMORY_TYPE type;
  bool host = false;
};

// What happened to a package list (for the form browser).
enum class HiiListChange { Added, Updated, Removed };

class DxeCore {
 public:
  DxeCore();
  ~DxeCore();  // frees everything; a pool block still outstanding is a violation
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;

  // The core that the service thunks reach (null when none lives).
  static DxeCore *Current();

  // Tables.
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  // Handles. A handle made here lives until the core is destroyed, even with
  // no protocol on it. Names only serve messages and the call record.
  EFI_HANDLE CreateHandle(const char *name = nullptr);
  // A handle with a loaded image protocol (SystemTable set, ParentHandle the
  // core's own image, image_base/image_size as given), for a module's entry point.
  EFI_HANDLE CreateImageHandle(const char *name, VOID *image_base = nullptr, UINT64 image_size = 0);
  // A handle with a copy of path as its device path protocol.
  EFI_HANDLE CreateDeviceHandle(const EFI_DEVICE_PATH_PROTOCOL *path, const char *name = nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image);
  // Connects every controller recursively, as a boot manager does after the
  // drivers have started (handles in creation order; not recorded).
  void ConnectAll();
  // Calls entry(image, SystemTable) at TPL_APPLICATION and returns its status.
  EFI_STATUS RunEntryPoint(EFI_HANDLE image, EFI_IMAGE_ENTRY_POINT entry);
  // Calls the image's Unload routine when it set one (EFI_UNSUPPORTED otherwise).
  EFI_STATUS UnloadImage(EFI_HANDLE image);
  void NameHandle(EFI_HANDLE handle, const char *name);
  std::string HandleName(EFI_HANDLE handle) const;  // its name, or "handle#N"
  bool HandleExists(EFI_HANDLE handle) const;
  // The core's own handle, which carries the HII, device-path and form browser protocols.
  EFI_HANDLE CoreHandle() const;

  // Protocols from host code (the same rules as the services; not recorded).
  // *handle null makes a new handle.
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &protocol, VOID *interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &protocol, VOID *interface);
  VOID *FindProtocol(EFI_HANDLE handle, const EFI_GUID &protocol) const;  // null when absent
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;    // in install order
  std::vector<DxeOpenInfo> OpenInfo(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  // Every live handle, in creation order, and the protocols on one, in
  // install order (for inspection; not recorded).
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;

  // The protocols the core offers (installed on CoreHandle()).
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase();
  EFI_HII_STRING_PROTOCOL *HiiString();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRouting();
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *DevicePathUtilities();
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToText();
  // The form browser hook: installs browser (owned by the caller) on the core
  // handle as EFI_FORM_BROWSER2_PROTOCOL; null uninstalls it.
  void SetFormBrowser(EFI_FORM_BROWSER2_PROTOCOL *browser);

  // The HII database from host code (the form browser).
  std::vector<EFI_HII_HANDLE> PackageLists() const;                 // in registration order
  std::vector<UINT8> ExportPackageList(EFI_HII_HANDLE list) const;  // empty when unknown
  EFI_HANDLE PackageListDriver(EFI_HII_HANDLE list) const;          // null when unknown
  // Told after each NewPackageList, UpdatePackageList and RemovePackageList.
  // Returns an id for RemoveHiiListener.
  int AddHiiListener(std::function<void(EFI_HII_HANDLE, HiiListChange)> listener);
  void RemoveHiiListener(int id);

  // Pool. Every block carries a checked header; AllocationCount counts every
  // allocation attempt of firmware code (AllocatePool, and the pool results of
  // LocateHandleBuffer, the device-path utilities, config routing, ...),
  // failed ones included; HostAllocatePool is not counted.
  size_t OutstandingPoolBlocks() const;
  size_t OutstandingPoolBytes() const;
  size_t PeakPoolBytes() const;
  size_t AllocationCount() const;
  bool IsPoolBlock(const VOID *buffer) const;  // a live block's start
  // Makes the Nth pool allocation from now fail (1: the next one); 0 cancels.
  void FailAllocation(size_t nth_from_now);
  // While on, every pool allocation fails.
  void FailAllAllocations(bool on);
  // Pool from host code (device models returning pool buffers); counted and
  // checked like any other block, never failed.
  VOID *HostAllocatePool(size_t size);
  void HostFreePool(VOID *buffer);
  // Pages. AllocatePages and FreePages work on guest memory at
  // kDxeMemoryBase (host/machine/machine.h), allocated by GuestPages' rules,
  // first fit from the top, so that the addresses a boot gets depend only on
  // what it asks for, never on the host. Fresh pages from AllocatePages are
  // filled with 0xAF, as pool is. Host code that places things a module can
  // see or measure (the image loader) takes its pages here too, so that they
  // and the modules' own share one deterministic order.
  GuestPages &GuestMemory();
  // The pages of GuestMemory() in address order, each run of one type (and
  // owner) as one range; free memory only when no page was taken yet.
  std::vector<DxeMemoryRange> MemoryMap() const;
  // Skips the leak check of the destructor (for a test that ends while a
  // module still holds its lifetime allocations).
  void AllowOutstandingPool();

  // The call record and fault injection.
  const std::vector<DxeServiceCall> &Calls() const;
  size_t CallCount(const std::string &service) const;
  std::vector<DxeServiceCall> CallsTo(const std::string &service) const;
  void ClearCalls();
  // The Nth call of service from now (1: the next one) returns status without
  // doing anything (pointer-returning protocol functions return null). The
  // functions that cannot fail (RaiseTPL, RestoreTPL, CopyMem, SetMem,
  // GetDevicePathSize, IsDevicePathMultiInstance) are recorded, never faulted.
  void FailCall(const std::string &service, EFI_STATUS status, unsigned nth_from_now = 1);
  // Every call of service from now returns status, until ClearFaults.
  void FailEveryCall(const std::string &service, EFI_STATUS status);
  void ClearFaults();  // call faults, allocation faults and the crafted answers below

  // Crafted answers, for code that must stand what a database or a routing
  // protocol could hand it but this core never would. Both last until
  // ClearFaults or a call with no argument.
  //
  // ExportPackageLists answers every request (any handle, null too) with
  // bytes as the exported lists, keeping the size probe: a buffer of the
  // probed size holds exactly bytes, so that a read past them leaves the
  // caller's buffer (reported at once in pool memory under AddressSanitizer,
  // see the pool below). UpdatePackageList meanwhile takes
  // any update with EFI_SUCCESS and applies none (the list it would change
  // is the crafted one, which the database does not hold); its calls are
  // recorded as usual.
  void CraftExport(std::optional<std::vector<UINT8>> bytes = std::nullopt);
  // GetLanguages answers every package list with exactly these bytes (no
  // terminator added: a list another firmware left unterminated, empty
  // entries, any size), the size probe included.
  void CraftLanguages(std::optional<std::vector<UINT8>> bytes = std::nullopt);
  // A successful BlockToConfig answers with Rewrite(the result it built): a
  // foreign header, a text shorter than a header, ...
  void CraftBlockToConfig(std::function<std::u16string(const std::u16string &built)> rewrite = nullptr);

  // Violations: the default handler prints and aborts.
  void OnViolation(std::function<void(const std::string &)> handler);

  // Variables from host code (the same rules as the runtime services).
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 attributes, const std::vector<UINT8> &data);
  // Puts the variable in the store as given, past SetVariable's rules: a
  // store as another firmware may have left it, an empty variable (which
  // SetVariable would delete) for example. Not written to the variable file
  // by itself; an empty variable never is.
  void PutVariable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 attributes, const std::vector<UINT8> &data);
  // True when the variable exists; fills data and attributes when given.
  bool GetVariable(const CHAR16 *name, const EFI_GUID &vendor, std::vector<UINT8> *data = nullptr,
                   UINT32 *attributes = nullptr) const;
  // Keeps the non-volatile variables in path: loads it when it exists (a
  // corrupt or truncated file is refused: false, with the reason in *error,
  // and the store is left unchanged) and from then on replaces it atomically
  // after each change of a non-volatile variable (the temporary file has a
  // name of its own, next to path). Nothing is locked: for a file that only
  // this core uses.
  bool UseVariableFile(const std::string &path, std::string *error = nullptr);
  // The state folder of a boot: keeps the non-volatile variables in
  // dir/variables.bin as UseVariableFile does, making dir when it is missing,
  // and locks the folder for the core's lifetime (StateFolderLock on
  // dir/lock, which names the holder), so that boots sharing a folder take
  // turns: each starts from the store the one before it left. A second core,
  // in any process, waits for the lock at most wait_seconds (0: not at all;
  // the default: until it is free), telling on stderr which process holds it;
  // still held at the deadline, it is refused with the holder's name. A
  // killed holder releases the lock at once. Under the lock, temporary files
  // a crashed boot left behind are removed. A folder that cannot be made,
  // locked or written is refused before anything is loaded: false, with the
  // folder and the system's reason in *error.
  static constexpr double kWaitForever = -1;
  bool UseStateFolder(const std::string &dir, std::string *error = nullptr, double wait_seconds = kWaitForever);
  // Each commit that the variable file did not take (its SetVariable
  // answered EFI_DEVICE_ERROR and the store kept its previous version), with
  // the step and the system's reason: "cannot write DIR/variables.bin.tmp-...:
  // No space left on device".
  const std::vector<std::string> &VariableStoreErrors() const;
  // Test hook called while the file is replaced, with the stage
  // ("partial": half the temporary file written; "written": the temporary
  // file complete and synced, not yet renamed; "renamed").
  void SetVariableFileHook(std::function<void(const char *stage)> hook);

  // Reset and the scenario escape. RunScenario runs body; it returns true
  // when body ended through ResetSystem (the escape), false when it returned.
  bool RunScenario(const std::function<void()> &body);
  std::optional<DxeReset> LastReset() const;
  size_t ResetCount() const;

  // Task priority levels and events.
  EFI_TPL CurrentTpl() const;
  EFI_TPL RaiseTpl(EFI_TPL new_tpl);  // host code, as the service
  void RestoreTpl(EFI_TPL old_tpl);
  // Runs the notifications that are pending above the current level.
  void RunPendingNotifications();
  size_t PendingNotifications() const;
  void SignalEvent(EFI_EVENT event);
  size_t LiveEvents() const;

  // The configuration table as the system table shows it.
  VOID *FindConfigurationTable(const EFI_GUID &guid) const;

  // What the core still holds that reaches into [from, to) of memory, one
  // text each: an installed protocol whose interface lies there, or lies in
  // a pool block holding a word that points there ("EFI_..._PROTOCOL on
  // Handle"); a live event whose notify function lies there or whose notify
  // context reaches there as an interface may ("an event notified of GUID
  // whose notify function"); a configuration table whose pointer reaches
  // there ("the configuration table GUID"). Freed memory must leave none.
  std::vector<std::string> ReferencesInto(uint64_t from, uint64_t to) const;

  // Internals, for the core's own translation units.
  DxeCoreState &State() { return *state_; }

 private:
  std::unique_ptr<DxeCoreState> state_;
};

// Text of a GUID in registry form ("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),
// or the name of a protocol the core knows.
std::string DxeGuidText(const EFI_GUID &guid);
// The text of a device path in the standard forms (PciRoot(0x0)/Pci(0x3,0x0)),
// as ConvertDevicePathToText with shortcuts gives it; empty for a null or
// malformed path.
std::string DxeDevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path);
// UTF-8 from a null-terminated UCS-2 string (null: "(null)").
std::string DxeUtf8(const CHAR16 *text);

}  // namespace quna
