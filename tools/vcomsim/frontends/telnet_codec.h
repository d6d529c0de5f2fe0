// The Telnet layer of the RFC 2217 server (RFC 854, 855): a decoder that
// splits what a client sends into data, option commands and
// subnegotiations, and encoders for the other way. Pure byte work with no
// I/O, so every malformed input can be tried in a unit test.
//
// The decoder holds at most one subnegotiation of kMaxSubnegotiation bytes;
// a longer one is dropped whole, so a client cannot make it buffer without
// bound, and any byte sequence at all leaves it in a defined state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace frontend::telnet {

using Byte = std::uint8_t;
using Bytes = std::vector<Byte>;

// RFC 854.
constexpr Byte kSe = 240;
constexpr Byte kNop = 241;
constexpr Byte kSb = 250;
constexpr Byte kWill = 251;
constexpr Byte kWont = 252;
constexpr Byte kDo = 253;
constexpr Byte kDont = 254;
constexpr Byte kIac = 255;

// Options: RFC 856, 857, 858, 2217.
constexpr Byte kBinary = 0;
constexpr Byte kEcho = 1;
constexpr Byte kSuppressGoAhead = 3;
constexpr Byte kComPortOption = 44;

// A SIGNATURE text is the longest thing a well-behaved client puts in a
// subnegotiation; this leaves ample room for it.
constexpr std::size_t kMaxSubnegotiation = 256;

class Decoder {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // Data bytes, with IAC IAC undone.
        virtual void Data(std::span<const Byte> bytes) = 0;
        // WILL, WONT, DO or DONT with its option.
        virtual void Negotiate(Byte verb, Byte option) = 0;
        // IAC SB option payload IAC SE, the payload with IAC IAC undone.
        virtual void Subnegotiation(Byte option, std::span<const Byte> payload) = 0;
    };

    void Feed(std::span<const Byte> bytes, Handler& handler);
    // Subnegotiations dropped for their length, for tests and the status line.
    std::uint64_t Dropped() const { return dropped_; }

private:
    enum class State { Data, Command, Option, SubOption, Sub, SubCommand };

    void InCommand(Byte byte);
    void InSub(Byte byte);
    void Keep(Byte byte);
    void InSubCommand(Byte byte, Handler& handler);

    State state_ = State::Data;
    Byte verb_ = 0;
    Byte subOption_ = 0;
    std::array<Byte, kMaxSubnegotiation> sub_{};
    std::size_t subLength_ = 0;
    bool subTooLong_ = false;
    std::uint64_t dropped_ = 0;
};

// Data with each 255 doubled.
void AppendData(Bytes& out, std::span<const Byte> data);
void AppendNegotiation(Bytes& out, Byte verb, Byte option);
// IAC SB option payload IAC SE, each 255 in the payload doubled.
void AppendSubnegotiation(Bytes& out, Byte option, std::span<const Byte> payload);

}  // namespace frontend::telnet
