// Intel TDX guest interfaces: the TDCALL leaves of the TDX module ABI and the
// TDG.VP.VMCALL sub-functions of the guest-host communication interface
// (GHCI 1.5, section 3), with their completion statuses.
#pragma once

#include "support/uefi/base.h"

// TDCALL leaves (RAX on input).
#define TDG_VP_VMCALL 0
#define TDG_VP_INFO 1
#define TDG_MR_RTMR_EXTEND 2

// TDX module completion statuses (RAX on output). An operand error carries the
// number of the refused operand in bits 31:0 (RCX 1, RDX 2, ...).
#define TDX_SUCCESS 0ULL
#define TDX_OPERAND_INVALID 0xC000010000000000ULL
#define TDX_OPERAND_RCX 1
#define TDX_OPERAND_RDX 2

// TDG.VP.VMCALL: R10 0 selects a GHCI-defined call, R11 its sub-function.
#define TDVMCALL_HLT 12
#define TDVMCALL_IO 30
#define TDVMCALL_RDMSR 31
#define TDVMCALL_WRMSR 32
#define TDVMCALL_MMIO 48

// The registers the host may see: RDX, RBX, RSI, RDI and R8 to R15 (bit n
// stands for register n in the RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI order).
#define TDVMCALL_EXPOSE_REGS_MASK 0xFFCC

// Host statuses (R10 on output).
#define TDVMCALL_STATUS_SUCCESS 0ULL
#define TDVMCALL_STATUS_RETRY 1ULL
#define TDVMCALL_STATUS_INVALID_OPERAND 0x8000000000000000ULL

// Instruction.IO and #VE.RequestMMIO directions (R13).
#define TDVMCALL_IO_READ 0
#define TDVMCALL_IO_WRITE 1

// The guest-type byte that an earlier boot phase leaves in the platform work
// area; 2 marks a trust domain.
#define WORK_AREA_GUEST_TYPE_ADDRESS 0x80B000ULL
#define WORK_AREA_GUEST_TYPE_TDX 2
