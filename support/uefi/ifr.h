// Internal Forms Representation: the opcodes that this system's forms use
// (UEFI 2.10, section 33.3.8). Opcodes are byte-packed and sit at any
// alignment inside a forms package; every multi-byte field is little-endian.
#pragma once

#include "support/uefi/hii.h"

#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_GUID_OP 0x5F

// Question flags.
#define EFI_IFR_FLAG_READ_ONLY 0x01
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40

// Numeric and one-of flags: value size in bits 0-1, display in bits 4-5.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

// One-of option flags.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

// Checkbox flags.
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

// Form set flags: the number of class GUIDs in bits 0-1.
#define EFI_IFR_FORM_SET_CLASS_GUID_COUNT 0x03

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001

// The label extension of the GUID opcode: a GUID opcode named LabelGuid
// whose extended opcode is EFI_IFR_EXTEND_OP_LABEL.
#define EFI_IFR_EXTEND_OP_LABEL 0x00
inline constexpr EFI_GUID LabelGuid = {0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};

// Byte 1 of every opcode: the length in bits 0-6, the scope flag in bit 7.
#define EFI_IFR_LENGTH_MASK 0x7F
#define EFI_IFR_SCOPE_BIT 0x80

struct __attribute__((packed)) EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;
  UINT8 Scope : 1;
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2, "EFI_IFR_OP_HEADER");

struct __attribute__((packed)) EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4, "EFI_IFR_STATEMENT_HEADER");

struct __attribute__((packed)) EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarStoreInfo;  // the storage offset, or a name string id
  UINT8 Flags;
};
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4, "EFI_IFR_QUESTION_HEADER");
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId) == 6, "EFI_IFR_QUESTION_HEADER");
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8, "EFI_IFR_QUESTION_HEADER");
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10, "EFI_IFR_QUESTION_HEADER");
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11, "EFI_IFR_QUESTION_HEADER");

// Followed by (Flags & EFI_IFR_FORM_SET_CLASS_GUID_COUNT) class GUIDs.
struct __attribute__((packed)) EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
};
static_assert(offsetof(EFI_IFR_FORM_SET, Guid) == 2, "EFI_IFR_FORM_SET");
static_assert(offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18, "EFI_IFR_FORM_SET");
static_assert(offsetof(EFI_IFR_FORM_SET, Help) == 20, "EFI_IFR_FORM_SET");
static_assert(offsetof(EFI_IFR_FORM_SET, Flags) == 22, "EFI_IFR_FORM_SET");
static_assert(sizeof(EFI_IFR_FORM_SET) == 23, "EFI_IFR_FORM_SET");

struct __attribute__((packed)) EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(offsetof(EFI_IFR_FORM, FormId) == 2, "EFI_IFR_FORM");
static_assert(sizeof(EFI_IFR_FORM) == 6, "EFI_IFR_FORM");

// Followed by its methods; only the form id is read here.
struct __attribute__((packed)) EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 4, "EFI_IFR_FORM_MAP");

struct __attribute__((packed)) EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7, "EFI_IFR_SUBTITLE");

struct __attribute__((packed)) EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};
static_assert(offsetof(EFI_IFR_TEXT, TextTwo) == 6, "EFI_IFR_TEXT");
static_assert(sizeof(EFI_IFR_TEXT) == 8, "EFI_IFR_TEXT");

// Numeric and one-of with 32-bit values, the form this system builds at run
// time; the 1-, 2- and 8-byte forms are 17, 20 and 38 bytes long.
struct __attribute__((packed)) EFI_IFR_ONE_OF_32 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  UINT32 MinValue;
  UINT32 MaxValue;
  UINT32 Step;
};
static_assert(offsetof(EFI_IFR_ONE_OF_32, Question) == 2, "EFI_IFR_ONE_OF");
static_assert(offsetof(EFI_IFR_ONE_OF_32, Flags) == 13, "EFI_IFR_ONE_OF");
static_assert(offsetof(EFI_IFR_ONE_OF_32, MinValue) == 14, "EFI_IFR_ONE_OF");
static_assert(offsetof(EFI_IFR_ONE_OF_32, MaxValue) == 18, "EFI_IFR_ONE_OF");
static_assert(offsetof(EFI_IFR_ONE_OF_32, Step) == 22, "EFI_IFR_ONE_OF");
static_assert(sizeof(EFI_IFR_ONE_OF_32) == 26, "EFI_IFR_ONE_OF");

struct __attribute__((packed)) EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(offsetof(EFI_IFR_CHECKBOX, Flags) == 13, "EFI_IFR_CHECKBOX");
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14, "EFI_IFR_CHECKBOX");

// An option with a 32-bit value; the value's width follows from Type.
struct __attribute__((packed)) EFI_IFR_ONE_OF_OPTION_32 {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  UINT32 Value;
};
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION_32, Option) == 2, "EFI_IFR_ONE_OF_OPTION");
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION_32, Flags) == 4, "EFI_IFR_ONE_OF_OPTION");
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION_32, Type) == 5, "EFI_IFR_ONE_OF_OPTION");
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION_32, Value) == 6, "EFI_IFR_ONE_OF_OPTION");
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION_32) == 10, "EFI_IFR_ONE_OF_OPTION");

struct __attribute__((packed)) EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2, "EFI_IFR_SUPPRESS_IF");

struct __attribute__((packed)) EFI_IFR_TRUE {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_TRUE) == 2, "EFI_IFR_TRUE");

struct __attribute__((packed)) EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2, "EFI_IFR_END");

struct __attribute__((packed)) EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};
static_assert(offsetof(EFI_IFR_ACTION, QuestionConfig) == 13, "EFI_IFR_ACTION");
static_assert(sizeof(EFI_IFR_ACTION) == 15, "EFI_IFR_ACTION");

// The goto forms, told apart by their length: REF5 (question only, 13),
// REF (15), REF2 (17), REF3 (33), REF4 (35).
struct __attribute__((packed)) EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15, "EFI_IFR_REF");

struct __attribute__((packed)) EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_REF2) == 17, "EFI_IFR_REF2");

struct __attribute__((packed)) EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};
static_assert(offsetof(EFI_IFR_REF3, FormId) == 13, "EFI_IFR_REF3");
static_assert(offsetof(EFI_IFR_REF3, QuestionId) == 15, "EFI_IFR_REF3");
static_assert(offsetof(EFI_IFR_REF3, FormSetId) == 17, "EFI_IFR_REF3");
static_assert(sizeof(EFI_IFR_REF3) == 33, "EFI_IFR_REF3");

struct __attribute__((packed)) EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};
static_assert(offsetof(EFI_IFR_REF4, DevicePath) == 33, "EFI_IFR_REF4");
static_assert(sizeof(EFI_IFR_REF4) == 35, "EFI_IFR_REF4");

struct __attribute__((packed)) EFI_IFR_REF5 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_REF5) == 13, "EFI_IFR_REF5");

struct __attribute__((packed)) EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};
static_assert(offsetof(EFI_IFR_STRING, MinSize) == 13, "EFI_IFR_STRING");
static_assert(sizeof(EFI_IFR_STRING) == 16, "EFI_IFR_STRING");

// Followed by the ASCII name with its terminator.
struct __attribute__((packed)) EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
};
static_assert(offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18, "EFI_IFR_VARSTORE");
static_assert(offsetof(EFI_IFR_VARSTORE, Size) == 20, "EFI_IFR_VARSTORE");
static_assert(sizeof(EFI_IFR_VARSTORE) == 22, "EFI_IFR_VARSTORE");

struct __attribute__((packed)) EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  EFI_DEFAULT_ID DefaultId;
};
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6, "EFI_IFR_DEFAULTSTORE");

// Followed by data that the GUID defines.
struct __attribute__((packed)) EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_GUID) == 18, "EFI_IFR_GUID");

// A GUID opcode under the label GUID with the label extension: a position in
// a form that code can find again by its number.
struct __attribute__((packed)) EFI_IFR_GUID_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Number;
};
static_assert(offsetof(EFI_IFR_GUID_LABEL, ExtendOpCode) == 18, "EFI_IFR_GUID_LABEL");
static_assert(offsetof(EFI_IFR_GUID_LABEL, Number) == 19, "EFI_IFR_GUID_LABEL");
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21, "EFI_IFR_GUID_LABEL");

// Form set classes (section 33.2.11.1 and 11.10).
inline constexpr EFI_GUID EfiHiiPlatformSetupFormsetGuid = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
inline constexpr EFI_GUID EfiHiiDriverHealthFormsetGuid = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};
