// Dispatcher objects (events and timers), waits, DPCs and kernel time.
//
// The objects live in driver memory, as on the real kernel; the simulation
// keeps side tables keyed by their addresses, and the verifier checks that
// memory is not freed while an object in it is still armed or queued.
#pragma once

#include "kernel/basetypes.h"
#include "kernel/irql.h"
#include "kernel/list.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 };

// Object classes kept in DISPATCHER_HEADER.Type.
constexpr UCHAR EventNotificationObject = 0;
constexpr UCHAR EventSynchronizationObject = 1;
constexpr UCHAR TimerNotificationObject = 8;
constexpr UCHAR TimerSynchronizationObject = 9;

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;  // timers: armed in the machine's deadline queue
    LONG SignalState;
    LIST_ENTRY WaitListHead;  // wait blocks of the threads waiting on the object
    BOOLEAN UsedAsLock;       // synchronization events declared with KeDeclareEventLock
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    BOOLEAN Inserted;  // queued on a processor and not yet begun
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
};

struct KTIMER {
    DISPATCHER_HEADER Header;
    LONGLONG DueTime;     // virtual time of expiry while armed
    ULONGLONG Sequence;   // orders deadlines that fall on the same instant
    PKDPC Dpc;
    LONG Period;          // milliseconds; 0 for a one-shot timer
};
using PKTIMER = KTIMER*;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// This platform's own annotation, with no counterpart in the Windows kernel:
// declares that a synchronization event, signalled while free, serves as a
// lock (a wait that takes the event takes the lock, KeSetEvent hands it
// back). It changes nothing in the event's behaviour; the verifier then
// orders the lock with the spin locks and reports two paths that take it
// and another lock in opposite orders. KeInitializeEvent clears it.
void KeDeclareEventLock(PRKEVENT Event);

// Waits on an event or a timer. A null Timeout waits for ever; a zero one only
// tests the state; a negative one is relative, a positive one absolute system
// time, both in 100-ns units. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);

void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// System time in 100-ns units since 1 January 1601; the tick count in units of
// KeQueryTimeIncrement() since boot; interrupt time in 100-ns units since boot.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONGLONG KeQueryInterruptTime();
ULONG KeQueryTimeIncrement();
