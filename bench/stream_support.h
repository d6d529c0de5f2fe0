// What the stream benchmarks share: the bytes of a stream and their check,
// the process's resident memory, and the COM port's driver image as the
// loader assembles it.
#pragma once

#include "win32/windows.h"
#include "zevvcom.h"
#include "zevvcom_resources.h"

#include "sim/pnp_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// The bytes of the stream: a table whose length is a prime, so that no
// packet, segment or write size lines up with its period and a lost, doubled
// or reordered packet shows. Filled and compared by copying from the table,
// so that the checks cost the paths little beside what they measure.
constexpr std::size_t kPeriod = 65521;

inline const std::vector<unsigned char>& StreamTable()
{
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> bytes(2 * kPeriod);
        for (std::size_t index = 0; index < bytes.size(); ++index) {
            bytes[index] = static_cast<unsigned char>((index % kPeriod) * 131 + (index % kPeriod) / 251 + 7);
        }
        return bytes;
    }();
    return table;
}

// `apply(offset into the stream, stream bytes, count)` over the stream from
// `offset`, in pieces the table holds.
template <class Apply>
bool ForStream(std::uint64_t offset, std::size_t size, Apply apply)
{
    const unsigned char* table = StreamTable().data();
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, kPeriod);
        if (!apply(done, table + (offset + done) % kPeriod, piece)) {
            return false;
        }
        done += piece;
    }
    return true;
}

inline void FillStream(std::vector<unsigned char>& buffer, std::uint64_t offset, std::size_t size)
{
    buffer.resize(size);
    ForStream(offset, size, [&](std::size_t at, const unsigned char* bytes, std::size_t count) {
        std::memcpy(buffer.data() + at, bytes, count);
        return true;
    });
}

inline bool MatchesStream(const unsigned char* received, std::uint64_t offset, std::size_t size)
{
    return ForStream(offset, size, [&](std::size_t at, const unsigned char* bytes, std::size_t count) {
        return std::memcmp(received + at, bytes, count) == 0;
    });
}

inline std::uint64_t ResidentBytes()
{
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The most the process has had resident so far.
inline std::uint64_t PeakResidentBytes()
{
    long peakKib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr) {
            std::sscanf(line, "VmHWM: %ld kB", &peakKib);
        }
        std::fclose(status);
    }
    return static_cast<std::uint64_t>(peakKib) * 1024;
}

inline double Mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// zevvcom's image with the binary MOF of its WMI class.
inline sim::DriverImage PortDriverImage()
{
    sim::DriverResource mof{VCOM_MOF_RESOURCE_TYPE, VCOM_MOF_RESOURCE_NAME, VCOM_MOF_RESOURCE_LANGUAGE,
                            std::vector<UCHAR>(VcomBinaryMof, VcomBinaryMof + VcomBinaryMofSize)};
    return sim::DriverImage{u"\\Driver\\zevvcom", VcomDriverEntry, {std::move(mof)}};
}

inline HANDLE OpenOverlapped(const std::string& path)
{
    return win32::CreateFile(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr, win32::OPEN_EXISTING,
                             win32::FILE_FLAG_OVERLAPPED, nullptr);
}

// Whether an overlapped request was accepted (done at once or pending).
inline bool Started(win32::BOOL result)
{
    return result || win32::GetLastError() == win32::ERROR_IO_PENDING;
}

// The port as a streaming application sets it: RTS/CTS handshake (through
// a loopback plug the converter's own receive FIFO then holds its
// transmitter off instead of overrunning), reads that return as soon as any
// byte is there, and a receive ring of `receiveRing` bytes (0: as the open
// leaves it).
inline bool SetForStreaming(HANDLE port, win32::DWORD receiveRing)
{
    win32::DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    if ((receiveRing != 0 && !win32::SetupComm(port, receiveRing, receiveRing)) || !win32::GetCommState(port, &dcb)) {
        return false;
    }
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = win32::RTS_CONTROL_HANDSHAKE;
    win32::COMMTIMEOUTS anyByte{win32::MAXDWORD, win32::MAXDWORD, 10'000, 0, 0};
    return win32::SetCommState(port, &dcb) && win32::SetCommTimeouts(port, &anyByte);
}

}  // namespace bench
