// Opcode buffers and the opcodes built at run time.
#include "support/hii_config/hii_config.h"
#include "support/hii_forms/hii_forms.h"
#include "support/strings/strings.h"

namespace {

// Builds IFR opcodes one after another in a pool buffer that grows on demand. Most builders fill
// an opcode struct on the stack and pass it to Append, which gets room from ReserveOpcodeBytes and
// copies the struct there; AppendOneOfOpcode reserves and copies several pieces itself. The
// pointer they return lies inside the buffer and holds only until the next growth or
// DestroyOpcodeBuffer. A null result means that nothing was added.
constexpr UINTN OpcodeBufferGrowth = 512;

// Scope marks an opcode that opens a scope, which an END opcode must close later.
constexpr EFI_IFR_OP_HEADER Header(UINT8 OpCode, UINTN Length, bool Scope = false) {
  return {OpCode, (UINT8)Length, (UINT8)(Scope ? 1 : 0)};
}

EFI_IFR_QUESTION_HEADER Question(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_QUESTION_ID QuestionId,
                                 EFI_VARSTORE_ID VarStoreId, UINT16 VarStoreInfo, UINT8 Flags) {
  return {{Prompt, Help}, QuestionId, VarStoreId, VarStoreInfo, Flags};
}

// Reserves room for Opcode and copies it in.
template <typename Opcode>
UINT8 *Append(IfrOpcodeBuffer *Buffer, const Opcode &Op) {
  // The length shares its byte with the scope bit and has seven bits, so a larger struct must not
  // compile.
  static_assert(sizeof(Opcode) <= EFI_IFR_LENGTH_MASK, "IFR opcode length");
  UINT8 *Place = ReserveOpcodeBytes(Buffer, sizeof(Opcode));
  if (Place != nullptr) CopyBytes(Place, &Op, sizeof(Opcode));
  return Place;
}

}  // namespace

IfrOpcodeBuffer *CreateOpcodeBuffer() {
  IfrOpcodeBuffer *Buffer = static_cast<IfrOpcodeBuffer *>(PoolAlloc(sizeof(IfrOpcodeBuffer)));
  if (Buffer == nullptr) return nullptr;
  Buffer->Buffer = static_cast<UINT8 *>(PoolAlloc(OpcodeBufferGrowth));
  // The struct is freed here because a buffer without its byte area is not handed out.
  if (Buffer->Buffer == nullptr) {
    PoolFree(Buffer);
    return nullptr;
  }
  Buffer->Capacity = OpcodeBufferGrowth;
  Buffer->Used = 0;
  return Buffer;
}

VOID DestroyOpcodeBuffer(IfrOpcodeBuffer *Buffer) {
  if (Buffer == nullptr) return;
  // The area goes first, since its address is read from the struct.
  if (Buffer->Buffer != nullptr) PoolFree(Buffer->Buffer);
  PoolFree(Buffer);
}

// Hands out the next Size bytes and counts them as used at once, so the caller has to fill them.
// With 500 of 512 bytes used, a request for 20 finds only 12 left and grows the area to 512 + 20 +
// 512 = 1044 bytes. When growth fails, the old area and its contents stay as they were.
UINT8 *ReserveOpcodeBytes(IfrOpcodeBuffer *Buffer, UINTN Size) {
  if (Buffer == nullptr || Buffer->Buffer == nullptr || Buffer->Used > Buffer->Capacity) return nullptr;
  if (Buffer->Capacity - Buffer->Used < Size) {
    // Compares by subtraction so that the sum on the next line cannot wrap.
    if (Size > ~(UINT64)0 - Buffer->Capacity - OpcodeBufferGrowth) return nullptr;
    UINT64 Capacity = Buffer->Capacity + Size + OpcodeBufferGrowth;
    UINT8 *Area = static_cast<UINT8 *>(PoolAllocZero(Capacity));
    if (Area == nullptr) return nullptr;
    // The old bytes are copied before their area is freed; pointers into that area are invalid
    // afterwards.
    CopyBytes(Area, Buffer->Buffer, Buffer->Used);
    PoolFree(Buffer->Buffer);
    Buffer->Buffer = Area;
    Buffer->Capacity = Capacity;
  }
  UINT8 *Place = Buffer->Buffer + Buffer->Used;
  Buffer->Used += Size;
  return Place;
}

UINT8 *AppendLabelOpcode(IfrOpcodeBuffer *Buffer, UINT16 LabelNumber) {
  EFI_IFR_GUID_LABEL Op = {Header(EFI_IFR_GUID_OP, sizeof(Op)), LabelGuid, EFI_IFR_EXTEND_OP_LABEL, LabelNumber};
  return Append(Buffer, Op);
}

UINT8 *AppendTextOpcode(IfrOpcodeBuffer *Buffer, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  EFI_IFR_TEXT Op = {Header(EFI_IFR_TEXT_OP, sizeof(Op)), {Prompt, Help}, TextTwo};
  return Append(Buffer, Op);
}

UINT8 *AppendActionOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                          UINT8 QuestionFlags, EFI_STRING_ID QuestionConfig) {
  // The two zeros are the variable store id and offset: an action has no stored value.
  EFI_IFR_ACTION Op = {Header(EFI_IFR_ACTION_OP, sizeof(Op)), Question(Prompt, Help, QuestionId, 0, 0, QuestionFlags),
                       QuestionConfig};
  return Append(Buffer, Op);
}

UINT8 *AppendGotoOpcode(IfrOpcodeBuffer *Buffer, const EFI_GUID *FormSetId, EFI_FORM_ID FormId, EFI_STRING_ID Prompt,
                        EFI_STRING_ID Help, UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId,
                        EFI_QUESTION_ID TargetQuestionId, EFI_STRING_ID DevicePath) {
  EFI_GUID FormSet = {};
  // Without a form set id the opcode carries an all-zero GUID.
  if (FormSetId != nullptr) FormSet = *FormSetId;
  EFI_IFR_QUESTION_HEADER Q = Question(Prompt, Help, QuestionId, 0, 0, QuestionFlags);
  // Both forms use the same opcode number; a reader tells them apart by the length, so the device
  // path field is present only when it is given.
  if (DevicePath != 0) {
    EFI_IFR_REF4 Op = {Header(EFI_IFR_REF_OP, sizeof(Op)), Q, FormId, TargetQuestionId, FormSet, DevicePath};
    return Append(Buffer, Op);
  }
  EFI_IFR_REF3 Op = {Header(EFI_IFR_REF_OP, sizeof(Op)), Q, FormId, TargetQuestionId, FormSet};
  return Append(Buffer, Op);
}

UINT8 *AppendCheckboxOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarStoreInfo, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags) {
  EFI_IFR_CHECKBOX Op = {Header(EFI_IFR_CHECKBOX_OP, sizeof(Op)),
                         Question(Prompt, Help, QuestionId, VarStoreId, VarStoreInfo, QuestionFlags), CheckboxFlags};
  return Append(Buffer, Op);
}

UINT8 *AppendOneOfOpcode(IfrOpcodeBuffer *Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                         UINT16 VarStoreInfo, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                         const IfrOpcodeBuffer *Options) {
  // Checked before Buffer is touched. Options may be empty, and only then may its area be null.
  if (Options == nullptr || Options->Used > Options->Capacity || (Options->Used != 0 && Options->Buffer == nullptr))
    return nullptr;
  // The 4-byte size flag matches the 32-bit values that AppendOneOfOptionOpcode writes; minimum,
  // maximum and step stay zero.
  EFI_IFR_ONE_OF_32 Op = {Header(EFI_IFR_ONE_OF_OP, sizeof(Op), true),
                          Question(Prompt, Help, QuestionId, VarStoreId, VarStoreInfo, QuestionFlags),
                          EFI_IFR_NUMERIC_SIZE_4,
                          0,
                          0,
                          0};
  EFI_IFR_END End = {Header(EFI_IFR_END_OP, sizeof(End))};
  // One reservation for the whole scope, so that it is never left open; the
  // place is taken after the growth, which moves the bytes.
  if (Options->Used > ~(UINT64)0 - sizeof(Op) - sizeof(End)) return nullptr;
  UINT8 *Place = ReserveOpcodeBytes(Buffer, sizeof(Op) + Options->Used + sizeof(End));
  if (Place == nullptr) return nullptr;
  CopyBytes(Place, &Op, sizeof(Op));
  // Options land between the opening opcode and its END, in the order they were appended to their
  // own buffer.
  if (Options->Used != 0) CopyBytes(Place + sizeof(Op), Options->Buffer, Options->Used);
  CopyBytes(Place + sizeof(Op) + Options->Used, &End, sizeof(End));
  return Place;
}

UINT8 *AppendOneOfOptionOpcode(IfrOpcodeBuffer *Buffer, EFI_STRING_ID Option, UINT32 Value) {
  EFI_IFR_ONE_OF_OPTION_32 Op = {Header(EFI_IFR_ONE_OF_OPTION_OP, sizeof(Op)), Option, 0, EFI_IFR_TYPE_NUM_SIZE_32,
                                 Value};
  return Append(Buffer, Op);
}

// Closes a scope the caller opened by other means; AppendOneOfOpcode already writes its own END.
UINT8 *AppendEndOpcode(IfrOpcodeBuffer *Buffer) {
  EFI_IFR_END Op = {Header(EFI_IFR_END_OP, sizeof(Op))};
  return Append(Buffer, Op);
}
