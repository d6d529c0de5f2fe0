// The Telnet decoder and encoders of the RFC 2217 server: escaping both
// ways, commands split at any byte, and input a client should never send.
#include "telnet_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace frontend::telnet;

namespace {

// What the decoder reported, in order, as text for easy comparison.
struct Recorder : Decoder::Handler {
    void Data(std::span<const Byte> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
    void Negotiate(Byte verb, Byte option) override
    {
        events += "neg " + std::to_string(verb) + " " + std::to_string(option) + ";";
    }
    void Subnegotiation(Byte option, std::span<const Byte> payload) override
    {
        events += "sb " + std::to_string(option) + " [" + std::string(payload.begin(), payload.end()) + "];";
        largestPayload = std::max(largestPayload, payload.size());
    }
    Bytes data;
    std::string events;
    std::size_t largestPayload = 0;
};

Recorder DecodeWhole(const Bytes& input)
{
    Decoder decoder;
    Recorder recorder;
    decoder.Feed(input, recorder);
    return recorder;
}

Recorder DecodeBytewise(const Bytes& input)
{
    Decoder decoder;
    Recorder recorder;
    for (Byte byte : input) {
        decoder.Feed(std::span<const Byte>(&byte, 1), recorder);
    }
    return recorder;
}

}  // namespace

TEST(TelnetDecoder, SplitsDataCommandsAndSubnegotiationsTheSameWhereverTheInputIsCut)
{
    const Bytes input = {'a', kIac, kIac, 'b', kIac, kDo, kComPortOption, kIac, kSb, kComPortOption, 'x', kIac,
                         kIac, 'y', kIac, kSe, kIac, kNop, 'c'};
    for (const Recorder& decoded : {DecodeWhole(input), DecodeBytewise(input)}) {
        EXPECT_EQ(decoded.data, (Bytes{'a', 255, 'b', 'c'}));
        EXPECT_EQ(decoded.events, "neg 253 44;sb 44 [x\xFFy];");
    }
}

TEST(TelnetDecoder, DropsAnOversizedSubnegotiationWholeAndGoesOnWithTheDataAfterIt)
{
    Bytes input = {kIac, kSb, kComPortOption};
    input.insert(input.end(), kMaxSubnegotiation + 1, 'z');
    input.insert(input.end(), {kIac, kSe, 'o', 'k', kIac, kSb, kComPortOption, 'q', kIac, kSe});
    Decoder decoder;
    Recorder recorder;
    decoder.Feed(input, recorder);
    EXPECT_EQ(recorder.data, (Bytes{'o', 'k'}));
    EXPECT_EQ(recorder.events, "sb 44 [q];");
    EXPECT_EQ(decoder.Dropped(), 1u);
}

TEST(TelnetDecoder, ASubnegotiationBrokenByAnotherCommandIsDroppedAndTheCommandTaken)
{
    const Bytes input = {kIac, kSb, kComPortOption, 1, 2, kIac, kWill, kBinary, 'd'};
    const Recorder decoded = DecodeWhole(input);
    EXPECT_EQ(decoded.events, "neg 251 0;");
    EXPECT_EQ(decoded.data, (Bytes{'d'}));
}

TEST(TelnetDecoder, StrayCommandBytesAreIgnored)
{
    const Bytes input = {kIac, kSe, 'a', kIac, kNop, kIac, 244 /* IP */, 'b', kIac, 249 /* GA */};
    const Recorder decoded = DecodeWhole(input);
    EXPECT_EQ(decoded.data, (Bytes{'a', 'b'}));
    EXPECT_EQ(decoded.events, "");
}

// Random bytes, heavy in the command codes: the decoder must never report
// more data than it was given nor a subnegotiation beyond its bound, and
// after a subnegotiation's end it reads data again.
TEST(TelnetDecoder, ArbitraryInputStaysWithinItsBoundsAndTheDecoderRecovers)
{
    std::mt19937 random(2217);
    const Byte alphabet[] = {kIac, kSb, kSe, kWill, kWont, kDo, kDont, kNop, kComPortOption, 0, 'a', 'b'};
    for (int round = 0; round < 200; ++round) {
        Bytes input(1 + random() % 2000);
        for (Byte& byte : input) {
            byte = random() % 3 == 0 ? static_cast<Byte>(random()) : alphabet[random() % std::size(alphabet)];
        }
        Decoder decoder;
        Recorder recorder;
        decoder.Feed(input, recorder);
        EXPECT_LE(recorder.data.size(), input.size());
        EXPECT_LE(recorder.largestPayload, kMaxSubnegotiation);
        // Whatever state it was left in, this ends it: an option byte, a
        // subnegotiation's end, then plain data.
        Recorder after;
        decoder.Feed(Bytes{0, kIac, kSe, 'r', 'e', 's', 't'}, after);
        decoder.Feed(Bytes{'!'}, after);
        ASSERT_GE(after.data.size(), 1u);
        EXPECT_EQ(after.data.back(), '!');
    }
}

TEST(TelnetEncoder, DoublesEachIacInDataAndInASubnegotiationsPayload)
{
    Bytes out;
    AppendData(out, Bytes{1, 255, 2});
    AppendNegotiation(out, kWill, kComPortOption);
    AppendSubnegotiation(out, kComPortOption, Bytes{101, 255, 0});
    EXPECT_EQ(out, (Bytes{1, 255, 255, 2, kIac, kWill, 44, kIac, kSb, 44, 101, 255, 255, 0, kIac, kSe}));
}

TEST(TelnetEncoder, EveryByteValueSurvivesEncodingAndDecoding)
{
    Bytes all;
    for (int value = 0; value < 256; ++value) {
        all.push_back(static_cast<Byte>(value));
    }
    Bytes encoded;
    AppendData(encoded, all);
    EXPECT_EQ(encoded.size(), 257u);
    EXPECT_EQ(DecodeBytewise(encoded).data, all);
}
