// What the serial control tests of zevvcom share: the port commands as the
// converter logged them, a converter plugged with the EndPointCaps a test
// chooses and the line-settings form its firmware speaks for it, and
// serial control requests sent to the port as a kernel client sends them.
#pragma once

#include "receive_test_bench.h"

#include <cstring>
#include <ostream>
#include <vector>

namespace vcomtest {

// One port command: its command byte and the bytes after it.
struct Command {
    UCHAR command;
    std::vector<UCHAR> parameters;
    bool operator==(const Command&) const = default;
    friend void PrintTo(const Command& value, std::ostream* os)
    {
        *os << "cmd " << int(value.command) << " [";
        for (UCHAR byte : value.parameters) {
            *os << " 0x" << std::hex << int(byte) << std::dec;
        }
        *os << " ]";
    }
};

inline std::vector<Command> CommandsOf(const VcomBench& bench)
{
    std::vector<Command> commands;
    for (const usbdevices::PortCommandRecord& record : bench.Commands()) {
        commands.push_back({record.command, record.parameters});
    }
    return commands;
}

template <class Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    std::vector<UCHAR> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return bytes;
}

// The output of a query that must succeed with the whole record.
template <class Record>
Record QueryOf(PDEVICE_OBJECT port, ULONG code)
{
    PortControl request(port, code, {}, sizeof(Record));
    const RequestOutcome outcome = request.Finish();
    EXPECT_EQ(outcome.status, STATUS_SUCCESS) << std::hex << code;
    EXPECT_EQ(outcome.information, sizeof(Record)) << std::hex << code;
    Record record;
    std::memcpy(&record, request.buffer.data(), sizeof(Record));
    return record;
}

inline usbdevices::ConverterOptions ConverterFor(ULONG endPointCaps)
{
    usbdevices::ConverterOptions options;
    options.lineSettingsForm =
        endPointCaps == 3 ? usbdevices::LineSettingsForm::ThreeByte : usbdevices::LineSettingsForm::TwoByte;
    return options;
}

// A converter plugged with `endPointCaps` (and `values`) in its hardware key,
// its port not opened: the port commands travel on the default pipe.
struct ControlBench : VcomBench {
    explicit ControlBench(ULONG endPointCaps = 0, Values values = {})
    {
        values.push_back(sim::InstallValue::Dword(u"EndPointCaps", endPointCaps));
        port = Plug(std::move(values), ConverterFor(endPointCaps));
    }
    ~ControlBench() { Unplug(); }

    PVCOM_DEVICE_EXTENSION Port() const { return VcomExtension(port); }

    RequestOutcome Send(ULONG code, std::vector<UCHAR> input = {}, ULONG outputLength = 0)
    {
        return PortControl(port, code, std::move(input), outputLength).Finish();
    }

    template <class Record>
    Record Query(ULONG code)
    {
        return QueryOf<Record>(port, code);
    }

    PDEVICE_OBJECT port = nullptr;
};

}  // namespace vcomtest
