// One request's round trip through a two-driver stack: allocate, send to the
// top driver, which passes it down, completed by the bottom driver, back
// through the owner's completion routine, freed.
#include "kernel/wdm.h"
#include "sim/iomanager.h"
#include "sim/machine.h"

#include <benchmark/benchmark.h>

namespace {

// Bottom driver's flush handler: finishes the request with success and no bytes, so each round
// trip ends here without waiting.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Top driver's handler: skipping its stack location lets the bottom driver read the same location
// the caller filled in; the device extension holds the attached lower device.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(*static_cast<PDEVICE_OBJECT*>(device->DeviceExtension), irp);
}

NTSTATUS BottomEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = CompleteAtOnce;
    return STATUS_SUCCESS;
}

NTSTATUS TopEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = PassDown;
    return STATUS_SUCCESS;
}

// Completion routine set by the allocator: the request is freed here, and returning
// STATUS_MORE_PROCESSING_REQUIRED stops completion from touching it afterwards.
NTSTATUS FreeOnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

static void BM_IrpRoundTripThroughTwoDrivers(benchmark::State& state)
{
    sim::Machine machine;
    machine.Run([&] {
        sim::IoManager& io = sim::IoManager::Of(machine);
        PDRIVER_OBJECT bottomDriver = io.LoadDriver(u"\\Driver\\Bottom", BottomEntry);
        PDRIVER_OBJECT topDriver = io.LoadDriver(u"\\Driver\\Top", TopEntry);
        PDEVICE_OBJECT bottom, top;
        IoCreateDevice(bottomDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom);
        // The extension is sized for one device pointer, filled from the attach on the next line.
        IoCreateDevice(topDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top);
        *static_cast<PDEVICE_OBJECT*>(top->DeviceExtension) = IoAttachDeviceToDeviceStack(top, bottom);
        for (auto _ : state) {
            // Allocated after the attach, so the top device's stack size covers both drivers.
            PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
            // Fires on success, error and cancel alike, so every request is freed.
            IoSetCompletionRoutine(irp, FreeOnCompletion, nullptr, TRUE, TRUE, TRUE);
            benchmark::DoNotOptimize(IoCallDriver(top, irp));
        }
        // Teardown reverses setup: detach before deleting either device.
        IoDetachDevice(bottom);
        IoDeleteDevice(top);
        IoDeleteDevice(bottom);
        io.UnloadDriver(topDriver);
        io.UnloadDriver(bottomDriver);
    });
}
BENCHMARK(BM_IrpRoundTripThroughTwoDrivers);

BENCHMARK_MAIN();
