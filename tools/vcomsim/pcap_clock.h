// The bus capture counts time from the simulated machine's boot; a pcap file
// counts it from 1970. Moves a capture's packets to the wall-clock time the
// run started, so that Wireshark shows when it was taken rather than the
// first seconds of 1970.
#pragma once

#include <chrono>
#include <vector>

namespace vcomsim {

// `packets` are little-endian pcap packets (microsecond timestamps) as the
// bus capture writes them after the file header; a truncated one is left as
// it is from where it breaks.
void StartPcapPacketsAt(std::vector<unsigned char>& packets, std::chrono::system_clock::time_point start);

}  // namespace vcomsim
