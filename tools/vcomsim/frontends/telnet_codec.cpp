#include "telnet_codec.h"

namespace frontend::telnet {

void Decoder::Feed(std::span<const Byte> bytes, Handler& handler)
{
    std::size_t index = 0;
    while (index < bytes.size()) {
        if (state_ == State::Data) {
            // Hand over the longest run of plain data at once.
            std::size_t end = index;
            while (end < bytes.size() && bytes[end] != kIac) {
                ++end;
            }
            if (end > index) {
                handler.Data(bytes.subspan(index, end - index));
            }
            if (end < bytes.size()) {
                state_ = State::Command;
            }
            index = end + 1;
            continue;
        }
        const Byte byte = bytes[index++];
        switch (state_) {
        case State::Command:
            if (byte == kIac) {
                handler.Data(std::span<const Byte>(&byte, 1));
                state_ = State::Data;
            } else {
                InCommand(byte);
            }
            break;
        case State::Option:
            state_ = State::Data;
            handler.Negotiate(verb_, byte);
            break;
        case State::SubOption:
            subOption_ = byte;
            subLength_ = 0;
            subTooLong_ = false;
            state_ = State::Sub;
            break;
        case State::Sub:
            InSub(byte);
            break;
        case State::SubCommand:
            InSubCommand(byte, handler);
            break;
        case State::Data:
            break;
        }
    }
}

// After IAC outside a subnegotiation. Commands other than the option verbs
// and SB (NOP, GA, AYT, a stray SE...) carry no meaning for a serial port
// and are ignored.
void Decoder::InCommand(Byte byte)
{
    if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
        verb_ = byte;
        state_ = State::Option;
    } else if (byte == kSb) {
        state_ = State::SubOption;
    } else {
        state_ = State::Data;
    }
}

void Decoder::InSub(Byte byte)
{
    if (byte == kIac) {
        state_ = State::SubCommand;
    } else {
        Keep(byte);
    }
}

void Decoder::Keep(Byte byte)
{
    if (subLength_ < sub_.size()) {
        sub_[subLength_++] = byte;
    } else {
        subTooLong_ = true;
    }
}

// After IAC inside a subnegotiation: IAC IAC is a data byte, IAC SE ends
// it. Anything else is a client that lost track; RFC 855 leaves the
// recovery open, and ending the subnegotiation there and reading the byte
// as a command keeps a broken sequence from swallowing the data after it.
void Decoder::InSubCommand(Byte byte, Handler& handler)
{
    if (byte == kIac) {
        state_ = State::Sub;
        Keep(byte);
        return;
    }
    if (subTooLong_) {
        ++dropped_;
    } else if (byte == kSe) {
        handler.Subnegotiation(subOption_, std::span<const Byte>(sub_.data(), subLength_));
    }
    if (byte == kSe) {
        state_ = State::Data;
    } else {
        InCommand(byte);
    }
}

void AppendData(Bytes& out, std::span<const Byte> data)
{
    for (Byte byte : data) {
        out.push_back(byte);
        if (byte == kIac) {
            out.push_back(kIac);
        }
    }
}

void AppendNegotiation(Bytes& out, Byte verb, Byte option)
{
    out.insert(out.end(), {kIac, verb, option});
}

void AppendSubnegotiation(Bytes& out, Byte option, std::span<const Byte> payload)
{
    out.insert(out.end(), {kIac, kSb, option});
    AppendData(out, payload);
    out.insert(out.end(), {kIac, kSe});
}

}  // namespace frontend::telnet
