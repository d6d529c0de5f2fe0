// The simulated host controller with its root hub ports: a bus driver the
// Plug and Play manager enumerates from the root ("ROOT\SIMUSBHC"), whose
// function device reports one child PDO per plugged device. Each PDO serves
// the hub's internal requests (URBs, port status, enable, reset, cycle) and
// Plug and Play for the device.
//
// Tests and tools drive it from a simulated thread at PASSIVE_LEVEL:
//
//     auto& host = usbsim::HostController::Create(machine);
//     pnp.RegisterInstall(u"USB\\VID_0547&PID_1002", install);
//     PDEVICE_OBJECT pdo = host.Plug(1, model);   // installed and started
//     ...
//     host.Unplug(1);                             // surprise removal
//
// Hardware IDs are "USB\VID_xxxx&PID_yyyy&REV_zzzz" then
// "USB\VID_xxxx&PID_yyyy"; the instance ID names the port, so a device
// plugged into the same port again is the same device instance.
#pragma once

#include "kernel/objects.h"
#include "sim/pnp_manager.h"
#include "usbsim/bus_capture.h"
#include "usbsim/device_model.h"

#include <memory>
#include <string>

namespace usbsim {

namespace detail {
class HostControllerState;
}

struct HostControllerOptions {
    int ports = 4;
    BusSpeed speed = BusSpeed::Full;
    // Off: transfers complete on the host controller's next DPC. On: data
    // moves in frames (full speed: 1 ms, at most 19 bulk packets per frame;
    // high speed: 125-us micro-frames, at most 13 bulk packets of 512 bytes
    // each) and transfers complete at the end of the frame they finish in.
    bool timingModel = false;
};

struct PortStatus {
    bool connected = false;
    bool enabled = false;
};

class HostController {
public:
    // Installs and starts a new host controller on `machine`; it lives as
    // long as the machine.
    static HostController& Create(sim::Machine& machine, HostControllerOptions options = {});
    // The `index`-th host controller created on `machine` (from 0), or null.
    static HostController* Find(sim::Machine& machine, int index = 0);

    explicit HostController(sim::Machine& machine, HostControllerOptions options, int busNumber);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Plugs `model` into `port` (from 1): the hub enumerates it, reports its
    // PDO, and waits until the Plug and Play manager has installed and
    // started its stack from the install description registered for one of
    // its hardware IDs. Returns the PDO, or null when the port is taken or
    // out of range.
    PDEVICE_OBJECT Plug(int port, std::shared_ptr<DeviceModel> model);
    // The same, registering `install` first for the device's hardware ID
    // "USB\VID_xxxx&PID_yyyy".
    PDEVICE_OBJECT Plug(int port, std::shared_ptr<DeviceModel> model, sim::InstallDescription install);
    // The device leaves its port: its pending transfers fail as the device is
    // gone, and the Plug and Play manager surprise-removes its stack. The PDO
    // is deleted once that stack has been removed. Waits until the manager is
    // idle again.
    void Unplug(int port);

    // Waits until every port cycle that drivers asked for has happened and
    // the Plug and Play manager has dealt with the devices that left and came.
    void WaitForPortChanges();

    // The port's enable bit drops, as when the hub disables a port after an
    // error; IOCTL_INTERNAL_USB_ENABLE_PORT or a port reset sets it again.
    void DisablePort(int port);
    // IOCTL_INTERNAL_USB_ENABLE_PORT for the device on `port` fails with
    // `status` the next `times` times (-1: until told otherwise, 0: never
    // again), as when the hub cannot enable a port whose device misbehaves;
    // the port's enable bit stays as it was. A port reset still works.
    void FailPortEnable(int port, NTSTATUS status, int times = -1);
    PortStatus Port(int port) const;
    // The PDO of the device on `port`, or null.
    PDEVICE_OBJECT PortPdo(int port) const;

    // The current 1-ms frame number (it counts from boot).
    ULONG FrameNumber() const;
    BusSpeed Speed() const;
    int BusNumber() const;
    PDEVICE_OBJECT BusFdo() const;

    BusCapture& Capture();

    // The hardware ID "USB\VID_xxxx&PID_yyyy" of a device.
    static std::u16string HardwareIdOf(const USB_DEVICE_DESCRIPTOR& descriptor);

    detail::HostControllerState& State() { return *state_; }

private:
    sim::Machine& machine_;
    std::unique_ptr<detail::HostControllerState> state_;
};

}  // namespace usbsim
