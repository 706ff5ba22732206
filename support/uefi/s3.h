// S3 resume, MM and multiprocessor interfaces of the PEI phase (PI 1.8: the
// S3 resume PPI, the PEI MM access and communication PPIs, the SMRAM
// descriptor) as the resume module meets them. Every function is EFIAPI.
#pragma once

#include "support/uefi/base.h"
#include "support/uefi/pi_pei.h"

// EFI_PEI_S3_RESUME2_PPI: the PEI core calls it on a boot in S3 resume mode.
struct EFI_PEI_S3_RESUME2_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_S3_RESUME_RESTORE_CONFIG2)(EFI_PEI_S3_RESUME2_PPI *This);
struct EFI_PEI_S3_RESUME2_PPI {
  EFI_PEI_S3_RESUME_RESTORE_CONFIG2 S3RestoreConfig2;
};
static_assert(sizeof(EFI_PEI_S3_RESUME2_PPI) == 8, "one member");

// EFI_SMRAM_DESCRIPTOR (volume 4, section 5): four 8-byte fields.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "descriptor layout");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8, "descriptor layout");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16, "descriptor layout");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "descriptor layout");

// EFI_PEI_MM_ACCESS_PPI: opens, closes and locks the SMRAM regions by index.
struct EFI_PEI_MM_ACCESS_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_ACCESS_REGION)(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                                     UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_CAPABILITIES)(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_MM_ACCESS_PPI *This,
                                                    UINTN *MmramMapSize, EFI_SMRAM_DESCRIPTOR *MmramMap);
struct EFI_PEI_MM_ACCESS_PPI {
  EFI_PEI_MM_ACCESS_REGION Open;
  EFI_PEI_MM_ACCESS_REGION Close;
  EFI_PEI_MM_ACCESS_REGION Lock;
  EFI_PEI_MM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, Close) == 8, "member order");
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, Lock) == 16, "member order");
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, GetCapabilities) == 24, "member order");
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, LockState) == 32, "member order");
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, OpenState) == 33, "member order");
static_assert(sizeof(EFI_PEI_MM_ACCESS_PPI) == 40, "member order");

// EFI_PEI_MM_COMMUNICATION_PPI: hands a message to the MM side.
struct EFI_PEI_MM_COMMUNICATION_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_MM_COMMUNICATE)(const EFI_PEI_MM_COMMUNICATION_PPI *This, VOID *CommBuffer,
                                                   UINTN *CommSize);
struct EFI_PEI_MM_COMMUNICATION_PPI {
  EFI_PEI_MM_COMMUNICATE Communicate;
};
static_assert(sizeof(EFI_PEI_MM_COMMUNICATION_PPI) == 8, "one member");

// EFI_MM_COMMUNICATE_HEADER: the message GUID, the data length, the data.
struct EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
};
static_assert(sizeof(EFI_MM_COMMUNICATE_HEADER) == 24, "header without data");
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength) == 16, "header layout");

// The multiprocessor services PPI of the platform (GUID 5CB9CB3D-...). The
// resume calls only the eighth member, which runs a procedure on every
// processor (the boot processor included) at once.
typedef VOID(EFIAPI *MP_PROCEDURE)(VOID *Argument);
struct MP_SERVICES_PPI;
// The members the resume does not call; their arguments are not spelt out here.
typedef EFI_STATUS(EFIAPI *MP_SERVICES_UNUSED)(MP_SERVICES_PPI *This);
typedef EFI_STATUS(EFIAPI *MP_RUN_ON_ALL_CPUS)(MP_SERVICES_PPI *This, MP_PROCEDURE Procedure,
                                               UINTN TimeoutInMicroseconds, VOID *Argument);
struct MP_SERVICES_PPI {
  MP_SERVICES_UNUSED GetNumberOfProcessors;
  MP_SERVICES_UNUSED GetProcessorInfo;
  MP_SERVICES_UNUSED StartupAllAPs;
  MP_SERVICES_UNUSED StartupThisAP;
  MP_SERVICES_UNUSED SwitchBSP;
  MP_SERVICES_UNUSED EnableDisableAP;
  MP_SERVICES_UNUSED WhoAmI;
  MP_RUN_ON_ALL_CPUS RunOnAllCpus;
};
static_assert(offsetof(MP_SERVICES_PPI, RunOnAllCpus) == 56, "the eighth member");

// PPI GUIDs.
inline constexpr EFI_GUID EfiPeiS3Resume2PpiGuid = {
    0x6D582DBC, 0xDB85, 0x4514, {0x8F, 0xCC, 0x5A, 0xDF, 0x62, 0x27, 0xB1, 0x47}};
inline constexpr EFI_GUID EfiPeiEndOfPeiPhasePpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
inline constexpr EFI_GUID EfiPeiMmAccessPpiGuid = {
    0x268F33A9, 0xCCCD, 0x48BE, {0x88, 0x17, 0x86, 0x05, 0x3A, 0xC3, 0x2E, 0xD6}};
inline constexpr EFI_GUID EfiPeiMmCommunicationPpiGuid = {
    0xAE933E1C, 0xCC47, 0x4E38, {0x8F, 0x0E, 0xE2, 0xF6, 0x1D, 0x26, 0x05, 0xDF}};
inline constexpr EFI_GUID MpServicesPpiGuid = {
    0x5CB9CB3D, 0x31A4, 0x480C, {0x94, 0x98, 0x29, 0xD2, 0x69, 0xBA, 0xCF, 0xBA}};

// The S3 resume's own names: the items the boot saves for it (the SMRAM HOB
// carries the name of the first), the signals the resume module installs and
// the caller ID of its status codes.
inline constexpr EFI_GUID S3ResumeContextAddressGuid = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
inline constexpr EFI_GUID S3ResumeContextGuid = {
    0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
inline constexpr EFI_GUID ExecutorEntryAddressGuid = {
    0x3079818C, 0x46D4, 0x4A73, {0xAE, 0xF3, 0xE3, 0xE4, 0x6C, 0xF1, 0xEE, 0xDB}};
inline constexpr EFI_GUID ExecutorContextGuid = {
    0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};
inline constexpr EFI_GUID SavedMtrrStateGuid = {
    0xD77BAA84, 0xB332, 0x4463, {0x9F, 0x1D, 0xCE, 0x81, 0x00, 0xFE, 0x7F, 0x35}};
// The SMRAM HOB, whose presence selects the SMM path of the resume.
inline constexpr const EFI_GUID &S3SmramHobGuid = S3ResumeContextAddressGuid;
inline constexpr EFI_GUID SmmResumeDoneSignalGuid = {
    0x8F9D4825, 0x797D, 0x48FC, {0x84, 0x71, 0x84, 0x50, 0x25, 0x79, 0x2E, 0xF6}};
inline constexpr EFI_GUID ScriptDoneSignalGuid = {
    0x88C9D306, 0x0900, 0x4EB5, {0x82, 0x60, 0x3E, 0x2D, 0xBE, 0xDA, 0x1F, 0x89}};
inline constexpr EFI_GUID ResumeCompleteSignalGuid = {
    0x96F5296D, 0x05F7, 0x4F3C, {0x84, 0x67, 0xE4, 0x56, 0x89, 0x0E, 0x0C, 0xB5}};
inline constexpr EFI_GUID S3WakeCallerIdGuid = {
    0x89E549B0, 0x7CFE, 0x449D, {0x9B, 0xA3, 0x10, 0xD8, 0xB2, 0x31, 0x2D, 0x71}};
