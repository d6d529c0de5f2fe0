// The segment engine shared by reads, writes and the pipe-transfer
// requests: a bulk or interrupt request cut into segments of its pipe's
// SegmentSize, one URB (and one partial MDL) reused for every segment, the
// next segment sent from the completion routine of the last. Private to the
// driver.
#pragma once

#include "udv_routines.h"

// URB TransferFlags by entry.
constexpr ULONG UDV_READ_FLAGS = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG UDV_WRITE_FLAGS = USBD_SHORT_TRANSFER_OK;
constexpr ULONG UDV_IOCTL_WRITE_FLAGS = USBD_TRANSFER_DIRECTION_OUT;

// The transfer record and its URB for Length bytes on Pipe, the first
// segment's size set but no buffer yet; NULL when memory is short.
PUDV_TRANSFER_CONTEXT UdvAllocateTransfer(PDEVICE_OBJECT DeviceObject, PUDV_PIPE_CONTEXT Pipe, ULONG Length,
                                          ULONG TransferFlags);
// Points the URB at the first segment of Buffer through a partial MDL of
// the request's MDL, one able to describe MdlLength bytes at Buffer. FALSE
// when that MDL cannot be had.
BOOLEAN UdvMapFirstSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PUCHAR Buffer, ULONG MdlLength);
// Points the URB at the first segment of Buffer directly (a system buffer).
void UdvPointFirstSegment(PUDV_TRANSFER_CONTEXT Transfer, PUCHAR Buffer);
// Frees the URB, the partial MDL and the record.
void UdvFreeTransfer(PUDV_TRANSFER_CONTEXT Transfer);

// Hands the transfer's current segment to the USB stack on the request
// itself, with Routine (one of the segment completion routines) to follow.
NTSTATUS UdvSendSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PIO_COMPLETION_ROUTINE Routine);
// What each segment completion routine does, Routine being itself: counts
// the segment's bytes, then sends the next segment, parks a failed or
// cancelled request for the pipe reset, or ends the transfer, releasing its
// reference and its records.
NTSTATUS UdvCompleteSegment(PIRP Irp, PUDV_TRANSFER_CONTEXT Transfer, PIO_COMPLETION_ROUTINE Routine);
