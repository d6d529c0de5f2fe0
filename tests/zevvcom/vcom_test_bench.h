// What the zevvcom tests share: a host controller on which a serial
// converter is plugged with zevusbdv as its function driver, the observer
// filter above zevusbdv (so a test sees every request the port sends down,
// also those zevusbdv refuses) and zevvcom on top, each device with the
// hardware-key values the test chooses.
#pragma once

#include "client_irp.h"
#include "observer_filter.h"
#include "pool_faults.h"
#include "sim_test.h"
#include "udv_request_count.h"
#include "vcom_request_count.h"

#include "converter/byte_stream_end.h"
#include "converter/converter_device.h"
#include "kernel/wdm.h"
#include "sim/pnp_manager.h"
#include "sim/pool_control.h"
#include "sim/wmi.h"
#include "usbsim/host_controller.h"
#include "vcom_routines.h"
#include "zevusbdv.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vcomtest {

using Values = std::vector<sim::InstallValue>;

// The pool tags of zevvcom, for leak checks.
inline const std::vector<ULONG> kPortTags = {VCOM_TAG_DRIVER, VCOM_TAG_NAMES, VCOM_TAG_OPEN, VCOM_TAG_WMI,
                                             VCOM_TAG_RING};

// Live pool blocks of zevvcom's tags on the running machine.
inline SIZE_T LivePortBlocks()
{
    SIZE_T blocks = 0;
    for (ULONG tag : kPortTags) {
        blocks += sim::PoolUsageOf(sim::Machine::Current(), tag).liveBlocks;
    }
    return blocks;
}

// A host controller on the running machine; each Plug installs zevusbdv,
// the observer filter and zevvcom for a new converter.
struct VcomBench {
    VcomBench()
        : machine(sim::Machine::Current()), pnp(sim::PnpManager::Of(machine)),
          host(usbsim::HostController::Create(machine))
    {
        host.Capture().KeepRecords(true);  // tests read the bus back
        simtest::currentObserverLog = &log;
    }
    ~VcomBench() { simtest::currentObserverLog = nullptr; }

    // The zevvcom image as built, its binary MOF among its resources.
    static sim::DriverImage PortImage()
    {
        sim::DriverResource mof{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                                std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)};
        return sim::DriverImage{u"\\Driver\\zevvcom", VcomDriverEntry, {std::move(mof)}};
    }

    static sim::InstallDescription Install(Values values)
    {
        return sim::InstallDescription{sim::DriverImage{u"\\Driver\\zevusbdv", UdvDriverEntry},
                                       {sim::DriverImage{u"\\Driver\\VcomObserver", simtest::ObserverEntry},
                                        PortImage()},
                                       std::move(values)};
    }

    // The "PortName" a port gets when the test names none: one per USB port,
    // so that ports plugged side by side start.
    static std::u16string DefaultPortName(int port)
    {
        std::u16string name = u"COM";
        for (char digit : std::to_string(port + 10)) {
            name += static_cast<char16_t>(digit);
        }
        return name;
    }

    // Plugs a converter made with `options`, its far end a byte stream, into
    // `port` with `values` in its hardware key (and a "PortName" of
    // DefaultPortName(port) unless `values` has one); returns once its stack is
    // installed and started (or failed), with the port's device object, or
    // null when zevvcom added none.
    PDEVICE_OBJECT Plug(Values values = {}, usbdevices::ConverterOptions options = {}, int port = 1)
    {
        const bool named = std::any_of(values.begin(), values.end(),
                                       [](const sim::InstallValue& value) { return value.name == u"PortName"; });
        if (!named) {
            values.push_back(sim::InstallValue::String(u"PortName", DefaultPortName(port)));
        }
        converter = usbdevices::ConverterDevice::Make(options);
        farEnd = usbdevices::ByteStreamEnd::Make();
        converter->Connect(farEnd);
        pdo = host.Plug(port, converter, Install(std::move(values)));
        return PortDevice();
    }

    // The port's device object: the top of the device's stack when zevvcom
    // added one.
    PDEVICE_OBJECT PortDevice() const
    {
        if (pdo == nullptr) {
            return nullptr;
        }
        PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
        return top->DriverObject->DriverName.Buffer != nullptr &&
                       sim::ToU16String(top->DriverObject->DriverName) == u"\\Driver\\zevvcom"
                   ? top
                   : nullptr;
    }
    PVCOM_DEVICE_EXTENSION Extension() const { return VcomExtension(PortDevice()); }
    // zevusbdv's device, below the observer filter.
    PDEVICE_OBJECT UsbDevice() const { return log.functionDevice; }
    sim::DeviceNodeState NodeState() const { return pnp.Find(pdo)->state; }

    // The requests the port sent down that the filter saw, by selection.
    std::vector<const simtest::ObservedRequest*> Sent(simtest::RequestSelector selector) const
    {
        return log.Select(selector);
    }
    // The converter's log of port commands.
    std::vector<usbdevices::PortCommandRecord> Commands() const { return converter->PortCommands(); }
    // The port commands from the `from`-th on, each as its command byte
    // followed by its parameters.
    std::vector<std::vector<UCHAR>> CommandBytes(std::size_t from = 0) const
    {
        std::vector<std::vector<UCHAR>> bytes;
        const std::vector<usbdevices::PortCommandRecord> records = Commands();
        for (std::size_t index = from; index < records.size(); ++index) {
            std::vector<UCHAR> command{records[index].command};
            command.insert(command.end(), records[index].parameters.begin(), records[index].parameters.end());
            bytes.push_back(command);
        }
        return bytes;
    }
    const std::vector<usbdevices::ControlRecord>& ControlLog() const { return converter->ControlLog(); }

    // Unplugs the converter and waits until its stack is gone.
    void Unplug(int port = 1)
    {
        host.Unplug(port);
        pnp.WaitIdle();
    }

    sim::Machine& machine;
    sim::PnpManager& pnp;
    usbsim::HostController& host;
    simtest::ObserverLog log;
    std::shared_ptr<usbdevices::ConverterDevice> converter;
    std::shared_ptr<usbdevices::ByteStreamEnd> farEnd;
    PDEVICE_OBJECT pdo = nullptr;
    simtest::RequestCountWatch counts{machine, {simtest::CountedZevusbdv(), simtest::CountedZevvcom()}};
};

}  // namespace vcomtest
