// Compile-time builders for a module's stored HII packages. A module writes
// its forms and strings as a readable description and gets the bytes as a
// constant-initialised array, for example
//
//   constexpr auto FormPackage = PackageArrayOf(FormsPackage(
//       FormSet(FormSetGuid, 2, 3, EfiHiiPlatformSetupFormsetGuid),
//         VarStore(FormSetGuid, 1, 36, "MainFormState"),
//         Form(1, 4),
//           Label(1),
//         End(),
//       End()));
//   static_assert(sizeof(FormPackage) == 82);
//
// and registers FormPackage.Bytes with RegisterPackageList.
//
// Opcodes that open a scope here (form set, form, subtitle, the questions
// numeric, one-of, checkbox, action and string, and suppress-if) need an
// End() to close it; goto (Ref), text, label, varstore, default store,
// option, true and end open none. Fields that a builder takes no argument
// for are zero.
//
// Plain constexpr code over an array type of our own: no standard library.
#pragma once

#include "support/hii_forms/hii_forms.h"

template <UINTN N>
struct ByteArray {
  UINT8 Bytes[N];
};

// A module's stored packages: the total length in 4 bytes (these included),
// then one or more complete packages.
template <UINTN N>
using PackageArray = ByteArray<N>;

// Concatenation.
template <UINTN A, UINTN B>
constexpr ByteArray<A + B> operator+(const ByteArray<A> &a, const ByteArray<B> &b) {
  ByteArray<A + B> r{};
  for (UINTN i = 0; i < A; ++i) r.Bytes[i] = a.Bytes[i];
  for (UINTN i = 0; i < B; ++i) r.Bytes[A + i] = b.Bytes[i];
  return r;
}

template <typename First, typename... Rest>
constexpr auto Concat(const First &first, const Rest &...rest) {
  if constexpr (sizeof...(rest) == 0) return first;
  else return (first + ... + rest);
}

// Little-endian fields.
template <UINTN Width>
constexpr ByteArray<Width> LittleEndian(UINT64 value) {
  ByteArray<Width> r{};
  for (UINTN i = 0; i < Width; ++i) r.Bytes[i] = (UINT8)(value >> (8 * i));
  return r;
}
constexpr ByteArray<1> U8(UINT8 v) { return LittleEndian<1>(v); }
constexpr ByteArray<2> U16(UINT16 v) { return LittleEndian<2>(v); }
constexpr ByteArray<4> U32(UINT32 v) { return LittleEndian<4>(v); }

// The 16 bytes of a GUID as they lie in memory.
constexpr ByteArray<16> GuidBytes(const EFI_GUID &g) {
  ByteArray<16> r{};
  for (UINTN i = 0; i < 4; ++i) r.Bytes[i] = (UINT8)(g.Data1 >> (8 * i));
  for (UINTN i = 0; i < 2; ++i) r.Bytes[4 + i] = (UINT8)(g.Data2 >> (8 * i));
  for (UINTN i = 0; i < 2; ++i) r.Bytes[6 + i] = (UINT8)(g.Data3 >> (8 * i));
  for (UINTN i = 0; i < 8; ++i) r.Bytes[8 + i] = g.Data4[i];
  return r;
}

// An 8-bit string with its terminator.
template <UINTN M>
constexpr ByteArray<M> AsciiBytes(const char (&text)[M]) {
  ByteArray<M> r{};
  for (UINTN i = 0; i < M; ++i) r.Bytes[i] = (UINT8)text[i];
  return r;
}

// ---- IFR opcodes ----

// An opcode: its header (opcode, length, scope) followed by its fields.
template <UINT8 OpCode, bool Scope, typename... Fields>
constexpr auto Opcode(const Fields &...fields) {
  constexpr UINTN Length = 2 + (sizeof(Fields) + ... + 0);
  static_assert(Length <= EFI_IFR_LENGTH_MASK, "an IFR opcode is at most 127 bytes");
  ByteArray<2> header = {{OpCode, (UINT8)(Length | (Scope ? EFI_IFR_SCOPE_BIT : 0))}};
  if constexpr (sizeof...(Fields) == 0) return header;
  else return Concat(header, fields...);
}

// The question header that every question opcode carries.
struct IfrQuestion {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarStoreInfo;  // storage offset
  UINT8 Flags;          // EFI_IFR_FLAG_*
};
constexpr ByteArray<11> QuestionBytes(const IfrQuestion &q) {
  return Concat(U16(q.Prompt), U16(q.Help), U16(q.QuestionId), U16(q.VarStoreId), U16(q.VarStoreInfo), U8(q.Flags));
}

// Form set with its class GUIDs (at most 3): 23 + 16 x count bytes, scope.
template <typename... Classes>
constexpr auto FormSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help, const Classes &...classes) {
  static_assert(sizeof...(Classes) <= EFI_IFR_FORM_SET_CLASS_GUID_COUNT, "at most 3 class GUIDs");
  return Opcode<EFI_IFR_FORM_SET_OP, true>(GuidBytes(guid), U16(title), U16(help), U8(sizeof...(Classes)),
                                           GuidBytes(classes)...);
}

constexpr auto Form(EFI_FORM_ID formId, EFI_STRING_ID title) {
  return Opcode<EFI_IFR_FORM_OP, true>(U16(formId), U16(title));
}

constexpr auto Subtitle(EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 flags) {
  return Opcode<EFI_IFR_SUBTITLE_OP, true>(U16(prompt), U16(help), U8(flags));
}

constexpr auto Text(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_STRING_ID textTwo) {
  return Opcode<EFI_IFR_TEXT_OP, false>(U16(prompt), U16(help), U16(textTwo));
}

// Numeric and one-of: Flags (EFI_IFR_NUMERIC_SIZE_* | EFI_IFR_DISPLAY_*)
// fixes the width of minimum, maximum and step: 17, 20, 26 or 38 bytes.
template <UINT8 Flags>
constexpr auto Numeric(const IfrQuestion &q, UINT64 minimum, UINT64 maximum, UINT64 step) {
  constexpr UINTN Width = (UINTN)1 << (Flags & EFI_IFR_NUMERIC_SIZE);
  return Opcode<EFI_IFR_NUMERIC_OP, true>(QuestionBytes(q), U8(Flags), LittleEndian<Width>(minimum),
                                          LittleEndian<Width>(maximum), LittleEndian<Width>(step));
}
template <UINT8 Flags>
constexpr auto OneOf(const IfrQuestion &q, UINT64 minimum, UINT64 maximum, UINT64 step) {
  constexpr UINTN Width = (UINTN)1 << (Flags & EFI_IFR_NUMERIC_SIZE);
  return Opcode<EFI_IFR_ONE_OF_OP, true>(QuestionBytes(q), U8(Flags), LittleEndian<Width>(minimum),
                                         LittleEndian<Width>(maximum), LittleEndian<Width>(step));
}

constexpr auto Checkbox(const IfrQuestion &q, UINT8 flags) {
  return Opcode<EFI_IFR_CHECKBOX_OP, true>(QuestionBytes(q), U8(flags));
}

// Option of type Type (EFI_IFR_TYPE_NUM_SIZE_8 to _64, or EFI_IFR_TYPE_BOOLEAN).
template <UINT8 Type>
constexpr auto OneOfOption(EFI_STRING_ID option, UINT8 flags, UINT64 value) {
  static_assert(Type <= EFI_IFR_TYPE_BOOLEAN, "numeric or boolean option values only");
  constexpr UINTN Width = Type == EFI_IFR_TYPE_BOOLEAN ? 1 : (UINTN)1 << Type;
  return Opcode<EFI_IFR_ONE_OF_OPTION_OP, false>(U16(option), U8(flags), U8(Type), LittleEndian<Width>(value));
}

constexpr auto Action(const IfrQuestion &q, EFI_STRING_ID questionConfig) {
  return Opcode<EFI_IFR_ACTION_OP, true>(QuestionBytes(q), U16(questionConfig));
}

// The goto forms, told apart by their length: question only (13), + form id
// (15), + target question id (17), + form set (33), + device path string (35).
constexpr auto Ref(const IfrQuestion &q) { return Opcode<EFI_IFR_REF_OP, false>(QuestionBytes(q)); }
constexpr auto Ref(const IfrQuestion &q, EFI_FORM_ID formId) {
  return Opcode<EFI_IFR_REF_OP, false>(QuestionBytes(q), U16(formId));
}
constexpr auto Ref(const IfrQuestion &q, EFI_FORM_ID formId, EFI_QUESTION_ID targetQuestionId) {
  return Opcode<EFI_IFR_REF_OP, false>(QuestionBytes(q), U16(formId), U16(targetQuestionId));
}
constexpr auto Ref(const IfrQuestion &q, EFI_FORM_ID formId, EFI_QUESTION_ID targetQuestionId,
                   const EFI_GUID &formSetId) {
  return Opcode<EFI_IFR_REF_OP, false>(QuestionBytes(q), U16(formId), U16(targetQuestionId), GuidBytes(formSetId));
}
constexpr auto Ref(const IfrQuestion &q, EFI_FORM_ID formId, EFI_QUESTION_ID targetQuestionId,
                   const EFI_GUID &formSetId, EFI_STRING_ID devicePath) {
  return Opcode<EFI_IFR_REF_OP, false>(QuestionBytes(q), U16(formId), U16(targetQuestionId), GuidBytes(formSetId),
                                       U16(devicePath));
}

constexpr auto String(const IfrQuestion &q, UINT8 minSize, UINT8 maxSize, UINT8 flags) {
  return Opcode<EFI_IFR_STRING_OP, true>(QuestionBytes(q), U8(minSize), U8(maxSize), U8(flags));
}

// A label: GUID opcode under LabelGuid with the label extension (21 bytes).
constexpr auto Label(UINT16 number) {
  return Opcode<EFI_IFR_GUID_OP, false>(GuidBytes(LabelGuid), U8(EFI_IFR_EXTEND_OP_LABEL), U16(number));
}

// Varstore with its 8-bit name: 22 bytes + the name and its terminator.
template <UINTN M>
constexpr auto VarStore(const EFI_GUID &guid, EFI_VARSTORE_ID id, UINT16 size, const char (&name)[M]) {
  return Opcode<EFI_IFR_VARSTORE_OP, false>(GuidBytes(guid), U16(id), U16(size), AsciiBytes(name));
}

constexpr auto DefaultStore(EFI_STRING_ID name, EFI_DEFAULT_ID id) {
  return Opcode<EFI_IFR_DEFAULTSTORE_OP, false>(U16(name), U16(id));
}

constexpr auto SuppressIf() { return Opcode<EFI_IFR_SUPPRESS_IF_OP, true>(); }
constexpr auto True() { return Opcode<EFI_IFR_TRUE_OP, false>(); }
constexpr auto End() { return Opcode<EFI_IFR_END_OP, false>(); }

// ---- Packages ----

// A package: the 4-byte header (24-bit length, header included; type) and
// its content.
template <UINT8 Type, typename... Parts>
constexpr auto Package(const Parts &...parts) {
  constexpr UINTN Length = 4 + (sizeof(Parts) + ... + 0);
  static_assert(Length < (1u << 24), "a package is shorter than 16 MiB");
  ByteArray<4> header = {{(UINT8)Length, (UINT8)(Length >> 8), (UINT8)(Length >> 16), Type}};
  if constexpr (sizeof...(Parts) == 0) return header;
  else return Concat(header, parts...);
}

template <typename... Opcodes>
constexpr auto FormsPackage(const Opcodes &...opcodes) {
  return Package<EFI_HII_PACKAGE_FORMS>(opcodes...);
}

// String blocks. Ids count from 1 in block order; a skip block passes over
// Count ids.
template <UINTN M>
constexpr auto Ucs2String(const char16_t (&text)[M]) {
  ByteArray<1 + 2 * M> r{};
  r.Bytes[0] = EFI_HII_SIBT_STRING_UCS2;
  for (UINTN i = 0; i < M; ++i) {
    r.Bytes[1 + 2 * i] = (UINT8)text[i];
    r.Bytes[2 + 2 * i] = (UINT8)(text[i] >> 8);
  }
  return r;
}
constexpr auto Skip1(UINT8 count) { return Concat(U8(EFI_HII_SIBT_SKIP1), U8(count)); }
constexpr auto Skip2(UINT16 count) { return Concat(U8(EFI_HII_SIBT_SKIP2), U16(count)); }
constexpr auto EndBlock() { return U8(EFI_HII_SIBT_END); }

// A strings package: the header (header size and string information offset
// both the header's length, an all-zero language window, the language name's
// string id and the ASCII language) followed by the blocks, which end with
// EndBlock().
template <UINTN L, typename... Blocks>
constexpr auto StringsPackage(const char (&language)[L], EFI_STRING_ID languageName, const Blocks &...blocks) {
  constexpr UINT32 HeaderSize = 46 + L;
  return Package<EFI_HII_PACKAGE_STRINGS>(U32(HeaderSize), U32(HeaderSize), ByteArray<32>{}, U16(languageName),
                                          AsciiBytes(language), blocks...);
}

// The stored form: total length (prefix included), then the packages.
template <typename... Packages>
constexpr auto PackageArrayOf(const Packages &...packages) {
  constexpr UINTN Length = 4 + (sizeof(Packages) + ... + 0);
  static_assert(Length <= 0xFFFFFFFFu, "the length prefix is 32 bits");
  return Concat(U32((UINT32)Length), packages...);
}
