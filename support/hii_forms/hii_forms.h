// HII form building at run time: opcode buffers and the opcodes this system
// generates, bounded walks of package lists and forms packages, replacing the
// section of a registered form between two labels, registering a module's
// stored packages, strings in every language of a package list, and the
// language choice.
//
// Every result called "new" is pool memory that the caller frees with
// PoolFree (support/dxe_services).
#pragma once

#include "support/dxe_services/dxe_services.h"
#include "support/hii_forms/hii_walk.h"
#include "support/uefi/ifr.h"

// Opcodes packed back to back in pool memory. Used <= Capacity.
struct IfrOpcodeBuffer {
  UINT8 *Buffer;
  UINT64 Capacity;
  UINT64 Used;
};

// A new buffer of 512 bytes, or null when memory runs out.
IfrOpcodeBuffer *CreateOpcodeBuffer();
// Frees Buffer's memory and the record; a null record is ignored.
VOID DestroyOpcodeBuffer(IfrOpcodeBuffer *Buffer);

// The address of Size new bytes at the end of the filled part, growing the
// buffer by Size + 512 bytes when they do not fit. Null when the growth fails;
// the buffer is then left as it was. The address is valid until the next
// reservation (growth moves the bytes).
UINT8 *ReserveOpcodeBytes(IfrOpcodeBuffer *Buffer, UINTN Size);

// The builders append one opcode (all fields they are not given are zero)
// and return its address in the buffer, or null, having appended nothing,
// when the buffer cannot grow. Only the one-of opens a scope, and
// AppendOneOfOpcode closes it itself.

// Label: a GUID opcode under LabelGuid with the label extension (21 bytes).
UINT8 *AppendLabelOpcode(IfrOpcodeBuffer *Buffer, UINT16 LabelNumber);
UINT8 *AppendTextOpcode(IfrOpcodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo);
UINT8 *AppendActionOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig);
// The 35-byte form (with DevicePath) when DevicePath is not 0, else the
// 33-byte form. A null FormSetId writes the zero GUID.
UINT8 *AppendGotoOpcode(IfrOpcodeBuffer *Buffer, const EFI_GUID *FormSetId, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                        EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId,
                        EFI_QUESTION_ID TargetQuestionId, EFI_STRING_ID DevicePath);
UINT8 *AppendCheckboxOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarStoreInfo, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags);
// A one-of with 4-byte values (26 bytes, scope), then the Used bytes of
// Options unchanged, then an end opcode: all of it, or nothing.
UINT8 *AppendOneOfOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                         UINT16 VarStoreInfo, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                         const IfrOpcodeBuffer *Options);
// An option with a 32-bit value (10 bytes).
UINT8 *AppendOneOfOptionOpcode(IfrOpcodeBuffer *Buffer, EFI_STRING_ID Option, UINT32 Value);
UINT8 *AppendEndOpcode(IfrOpcodeBuffer *Buffer);

// In the package list Handle, replaces what lies between the start label
// (the first opcode of Start) and the end label (the first opcode of End) in
// form FormId of form set FormSetGuid by the rest of Start. Without End,
// the rest of Start is inserted after the start label and nothing is
// removed. EFI_NOT_FOUND when the form, a label or a service is missing or
// the exported list is malformed; EFI_OUT_OF_RESOURCES; or the status of the
// database's export or update. On any failure the registered list is left as
// it was. The caller keeps Start and End.
EFI_STATUS ReplaceFormSection(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                              const IfrOpcodeBuffer *Start, const IfrOpcodeBuffer *End);

// Registers one package list under Guid for DeviceHandle, made of the
// packages of each PackageArray given (pass each array's Bytes), in order,
// the list ended by a null pointer. The new HII handle, or null.
EFI_HII_HANDLE RegisterPackageList(const EFI_GUID *Guid, EFI_HANDLE DeviceHandle, ...);
// The package list that RegisterPackageList registers, as a new buffer, or
// null; for a database update of a list already registered.
EFI_HII_PACKAGE_LIST_HEADER *PackageListBuild(const EFI_GUID *Guid, ...);

// The package list's languages, as a new ASCII ";"-separated list, or null.
CHAR8 *PackageListLanguages(EFI_HII_HANDLE Handle);

// With Id 0, creates Text as a new string in every language of the list
// (except the "x-UEFI" ones); otherwise sets string Id in each of them. The
// string id, or 0 on any failure (strings already stored stay stored).
EFI_STRING_ID StoreString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR16 *Text);

// String Id of the list in the platform language (or the list's first
// language) as a new string, or null.
CHAR16 *FetchString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id);

// The first candidate, in order of preference, that the Supported list
// offers, as a new string holding the whole supported entry; null when none
// matches or Supported is null. Candidates are ASCII strings ended by a null
// pointer; an empty candidate is skipped. RFC 4646 mode (Iso639 FALSE):
// ";"-separated tags, prefix match, and a candidate is shortened at its last
// "-" until it matches. ISO 639-2 mode: 3-letter codes back to back.
//
// ChooseLanguageFrom takes the candidates as an array ended by a null entry;
// ChooseLanguage(Supported, Iso639, "a", "b", nullptr) passes them in a list.
CHAR8 *ChooseLanguageFrom(const CHAR8 *Supported, BOOLEAN Iso639, const CHAR8 *const *Candidates);
template <typename... Candidates>
inline CHAR8 *ChooseLanguage(const CHAR8 *Supported, BOOLEAN Iso639, Candidates... Candidate) {
  const CHAR8 *const List[] = {static_cast<const CHAR8 *>(Candidate)..., nullptr};
  return ChooseLanguageFrom(Supported, Iso639, List);
}
