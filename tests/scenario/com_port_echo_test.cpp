// Data through the whole stack: every byte value goes out of "\\.\COM5" and
// comes back unchanged, through a loopback plug or from a peer on a byte
// stream, in both transmit modes.
#include "scenario_bench.h"

using namespace simtest;
using namespace scenario;

namespace {

std::vector<UCHAR> EveryByteValue()
{
    std::vector<UCHAR> bytes(256);
    for (std::size_t value = 0; value < bytes.size(); ++value) {
        bytes[value] = static_cast<UCHAR>(value);
    }
    return bytes;
}

TEST(ComPortEcho, EveryByteValuePassesUnchangedBothWays)
{
    OnEveryPort([](ConverterMachine& bench, HANDLE port) {
        const std::vector<UCHAR> bytes = EveryByteValue();
        ASSERT_TRUE(WriteAll(port, bytes));
        if (bench.stream != nullptr) {
            EXPECT_TRUE(WaitUntil([&] { return bench.stream->Available() >= bytes.size(); }));
            EXPECT_EQ(bench.stream->Take(), bytes) << "what reached the peer";
            const std::vector<UCHAR> reply(bytes.rbegin(), bytes.rend());
            bench.stream->Write(reply);
            EXPECT_EQ(ReadAvailable(port, reply.size()), reply) << "what the peer sent";
        } else {
            EXPECT_EQ(ReadAvailable(port, bytes.size()), bytes);
        }
    });
}

}  // namespace
