// Interrupt request levels. Threads run at PASSIVE_LEVEL; spin lock holders and
// DPCs at DISPATCH_LEVEL; the simulated interrupt context (timer expiry, device
// model events) at HIGH_LEVEL.
#pragma once

#include "kernel/basetypes.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 31;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// The index of the simulated processor running the caller.
ULONG KeGetCurrentProcessorNumber();
