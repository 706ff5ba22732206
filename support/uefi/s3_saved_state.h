// What the platform's boot-time code (outside the firmware modules) leaves
// in memory for an S3 resume, laid out as that code writes it: the
// saved-state store and its records, the resume context, the executor's entry
// record and context, the SMM resume record, the executor's return context
// and the saved MTRRs. The simulated platform (host/devices/s3_platform) and
// the boot harness (harness/s3_layout.cpp) both lay the state out from here.
// The resume module keeps definitions of its own (s3_wake/s3_wake.h), so that
// the platform's side and the module's stay checks of each other.
#pragma once

#include "support/uefi/base.h"

// The saved-state store: a signature, 8 bytes the resume does not use, then
// 92 records of 44 bytes; a record of length 0 ends the table.
#define S3_STORE_ADDRESS 0x806000ULL
#define S3_STORE_SIZE 0x1000ULL         // the page the sleep preserves
#define S3_STORE_SIGNATURE 0x5347424CU  // "LBGS"
#define S3_STORE_FIRST_RECORD (S3_STORE_ADDRESS + 12)
#define S3_STORE_RECORDS 92
#define S3_STORE_RESTORE_IN_PLACE 0x1ULL  // attribute: copied back to its home by the resume

struct __attribute__((packed)) S3_STORE_RECORD {
  EFI_GUID Guid;
  UINT64 Home;  // where the item lives in normal operation
  UINT64 Copy;  // where its saved bytes are
  UINT32 Length;
  UINT64 Attributes;
};
static_assert(sizeof(S3_STORE_RECORD) == 44, "the store's record");
static_assert(offsetof(S3_STORE_RECORD, Home) == 16 && offsetof(S3_STORE_RECORD, Copy) == 24 &&
                  offsetof(S3_STORE_RECORD, Length) == 32 && offsetof(S3_STORE_RECORD, Attributes) == 36,
              "the store's record");
static_assert(S3_STORE_FIRST_RECORD + S3_STORE_RECORDS * sizeof(S3_STORE_RECORD) <= S3_STORE_ADDRESS + S3_STORE_SIZE,
              "the table fits the store");

// The S3 resume context: the FACS address and the boot script's stack. The
// resume reads these fields and nothing past them, so the context the boot
// saves is exactly their 40 bytes.
#define S3_RESUME_CONTEXT_SIZE 40
#define S3_RESUME_CONTEXT_FACS 0
#define S3_RESUME_CONTEXT_SCRIPT_STACK_BASE 24
#define S3_RESUME_CONTEXT_SCRIPT_STACK_SIZE 32

// The executor's entry record: its entry point, 8 bytes. The executor's own
// context is opaque to the resume, which only restores it in place.
#define S3_EXECUTOR_RECORD_ENTRY 0
#define S3_EXECUTOR_CONTEXT_SIZE 32

// The SMM resume record at the SMRAM descriptor's CpuStart: what the boot
// lays out for the SMM resume code, then what the resume writes for its way
// back (from ReturnCs on).
struct __attribute__((packed)) S3_SMM_RECORD {
  UINT64 Signature;
  UINT64 ResumeEntryPoint;
  UINT64 StackBase, StackSize;
  UINT8 NotInterpreted[24];
  UINT16 ReturnCs;
  UINT64 ReturnEntryPoint, ReturnContext1, ReturnContext2, ReturnStackPointer;
};
static_assert(sizeof(S3_SMM_RECORD) == 90, "the SMM resume record");
static_assert(offsetof(S3_SMM_RECORD, ResumeEntryPoint) == 8 && offsetof(S3_SMM_RECORD, StackBase) == 16 &&
                  offsetof(S3_SMM_RECORD, StackSize) == 24 && offsetof(S3_SMM_RECORD, ReturnCs) == 56 &&
                  offsetof(S3_SMM_RECORD, ReturnEntryPoint) == 58 && offsetof(S3_SMM_RECORD, ReturnContext1) == 66 &&
                  offsetof(S3_SMM_RECORD, ReturnContext2) == 74 && offsetof(S3_SMM_RECORD, ReturnStackPointer) == 82,
              "the SMM resume record");
#define S3_SMM_SIGNATURE_64 0x34365F33534D4D53ULL  // "SMMS3_64": hand the resume to the SMM code

// The executor's return context, which the resume allocates and fills and
// the executor answers in (the script's status, the real-mode transfer
// routine) before it goes on at the return entry point on the return stack
// with the resume's IDT.
#define S3_RETURN_CONTEXT_SIZE 44
#define S3_RETURN_CONTEXT_CS 0
#define S3_RETURN_CONTEXT_STATUS 2
#define S3_RETURN_CONTEXT_ENTRY 10
#define S3_RETURN_CONTEXT_STACK 18
#define S3_RETURN_CONTEXT_REAL_MODE_TRANSFER 26
#define S3_RETURN_CONTEXT_IDT_LIMIT 34
#define S3_RETURN_CONTEXT_IDT_BASE 36

// The saved MTRRs: the 11 fixed-range registers, 32 base/mask pairs, the
// default type; 76 values of 8 bytes.
#define S3_SAVED_MTRR_FIXED 11
#define S3_SAVED_MTRR_PAIRS 32
#define S3_SAVED_MTRR_VARIABLE 88
#define S3_SAVED_MTRR_DEF_TYPE 600
#define S3_SAVED_MTRR_SIZE 608
static_assert(S3_SAVED_MTRR_VARIABLE == 8 * S3_SAVED_MTRR_FIXED &&
                  S3_SAVED_MTRR_DEF_TYPE == S3_SAVED_MTRR_VARIABLE + 16 * S3_SAVED_MTRR_PAIRS &&
                  S3_SAVED_MTRR_SIZE == S3_SAVED_MTRR_DEF_TYPE + 8,
              "saved MTRR layout");
