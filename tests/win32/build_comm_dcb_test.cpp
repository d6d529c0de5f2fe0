// BuildCommDCB: mode strings in both forms, the members they leave alone, the
// flow control they switch off, and malformed strings that change nothing.
#include "sim_test.h"
#include "win32/windows.h"

#include <cstring>
#include <vector>

using namespace simtest;
using namespace win32;

namespace {

// A DCB with flow control on and odd values everywhere, so that a member the
// string does not name shows whether it was left alone.
DCB StartingDcb()
{
    // Value-initialising leaves every member not set below at zero, so the byte comparison with an
    // expected DCB built from this one sees only what BuildCommDCB changed.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    // 300 baud, 6 data bits, mark parity and 1.5 stop bits are values no string names together, so
    // a case that omits a setting shows it kept; "  Baud=57600   Parity=O  " keeps ByteSize 6 and
    // StopBits ONE5STOPBITS.
    dcb.BaudRate = 300;
    dcb.ByteSize = 6;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = ONE5STOPBITS;
    // Every kind of flow control starts on, so a well-formed string switching it off changes these
    // members visibly.
    dcb.fOutX = dcb.fInX = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = TRUE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    // No string names XonChar or XonLim, so every expected DCB keeps 'a' and 77 from here.
    dcb.XonChar = 'a';
    dcb.XonLim = 77;
    return dcb;
}

// The starting DCB once a well-formed string has switched flow control off.
DCB WithFlowControlOff()
{
    DCB dcb = StartingDcb();
    // fBinary is zero in StartingDcb, and every well-formed string is expected to set it.
    dcb.fBinary = TRUE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    // Flow control off holds DTR and RTS on (ENABLE), not off; only "dtr=off" and "rts=off" reach
    // DISABLE.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return dcb;
}

// The byte image of a DCB, so one comparison covers every member, bitfields included.
std::vector<unsigned char> Bytes(const DCB& dcb)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&dcb);
    return {bytes, bytes + sizeof(dcb)};
}

// Arguments follow the order of the string's fields (baud, parity, data, stop), not the DCB's
// member order.
void SetLine(DCB& dcb, DWORD baud, BYTE parity, BYTE data, BYTE stop)
{
    dcb.BaudRate = baud;
    dcb.Parity = parity;
    dcb.ByteSize = data;
    dcb.StopBits = stop;
}

}  // namespace

TEST(Win32BuildCommDcb, AWellFormedStringSetsWhatItNames)
{
    // The text to parse and a function that applies to the flow-off DCB the members the text
    // names.
    struct Case {
        const char* text;
        void (*expect)(DCB&);
    };
    const Case cases[] = {
        {"baud=1200 parity=N data=8 stop=1", [](DCB& d) { SetLine(d, 1200, NOPARITY, 8, ONESTOPBIT); }},
        {"COM1: baud=9600 parity=e data=7 stop=2", [](DCB& d) { SetLine(d, 9600, EVENPARITY, 7, TWOSTOPBITS); }},
        {"  Baud=57600   Parity=O  ", [](DCB& d) {
             d.BaudRate = 57600;
             d.Parity = ODDPARITY;
         }},
        {"96,n,8,1", [](DCB& d) { SetLine(d, 9600, NOPARITY, 8, ONESTOPBIT); }},
        {"com3:19200,s,5,1.5", [](DCB& d) { SetLine(d, 19200, SPACEPARITY, 5, ONE5STOPBITS); }},
        {"COM12 4800,m", [](DCB& d) {
             // A port name followed by a space instead of a colon is accepted; data and stop bits
             // keep 6 and 1.5.
             d.BaudRate = 4800;
             d.Parity = MARKPARITY;
         }},
        {"2400,,7", [](DCB& d) {
             // An empty parity field between commas leaves parity alone, so mark parity stays
             // while the data field still sets 7.
             d.BaudRate = 2400;
             d.ByteSize = 7;
         }},
        {"baud=110", [](DCB& d) {
             // At 110 baud with no stop field, two stop bits are expected; "11,n,8" below gives
             // the same, 11 standing for 110 as 96 stands for 9600.
             d.BaudRate = 110;
             d.StopBits = TWOSTOPBITS;
         }},
        {"11,n,8", [](DCB& d) { SetLine(d, 110, NOPARITY, 8, TWOSTOPBITS); }},
        {"baud=110 stop=1", [](DCB& d) {
             // An explicit stop=1 overrides the two stop bits that 110 baud otherwise brings.
             d.BaudRate = 110;
             d.StopBits = ONESTOPBIT;
         }},
        {"9600,n,8,1,x", [](DCB& d) {
             SetLine(d, 9600, NOPARITY, 8, ONESTOPBIT);
             // A trailing x turns XON/XOFF back on after the flow-off.
             d.fOutX = d.fInX = TRUE;
         }},
        {"9600,n,8,1,p", [](DCB& d) {
             SetLine(d, 9600, NOPARITY, 8, ONESTOPBIT);
             // A trailing p turns hardware flow back on: CTS and DSR output flow and both lines in
             // handshake mode.
             d.fOutxCtsFlow = d.fOutxDsrFlow = TRUE;
             d.fDtrControl = DTR_CONTROL_HANDSHAKE;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         }},
        {"baud=9600 to=on xon=on odsr=on octs=on dtr=hs rts=tg idsr=on", [](DCB& d) {
             // to=on is accepted but changes no DCB member; the other keys each set one flow
             // member, rts=tg giving toggle and idsr=on giving fDsrSensitivity.
             d.BaudRate = 9600;
             d.fOutX = d.fInX = TRUE;
             d.fOutxDsrFlow = d.fOutxCtsFlow = TRUE;
             d.fDtrControl = DTR_CONTROL_HANDSHAKE;
             d.fRtsControl = RTS_CONTROL_TOGGLE;
             d.fDsrSensitivity = TRUE;
         }},
        {"baud=9600 dtr=off rts=off", [](DCB& d) {
             d.BaudRate = 9600;
             d.fDtrControl = DTR_CONTROL_DISABLE;
             d.fRtsControl = RTS_CONTROL_DISABLE;
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        RunOnMachine([&] {
            DCB dcb = StartingDcb();
            // ASSERT stops the case here, since comparing a DCB from a failed parse would only add
            // noise.
            ASSERT_TRUE(BuildCommDCB(test.text, &dcb));
            // The expectation is the flow-off DCB plus the members this case names.
            DCB expected = WithFlowControlOff();
            test.expect(expected);
            EXPECT_EQ(Bytes(dcb), Bytes(expected));
        });
    }
}

TEST(Win32BuildCommDcb, AMalformedStringFailsAndChangesNothing)
{
    // Each string fails for one reason: empty or blank, a port name alone, a bad or out-of-range
    // value, an unknown key, trailing junk, a field after the flow letter, a missing baud, or a
    // wrong separator.
    const char* const texts[] = {
        "",          "   ",          "COM1:",        "baud=fast",      "baud=0",       "baud=99999999999",
        "parity=q",  "data=9",       "data=4",       "stop=3",         "xon=maybe",    "dtr=tg",
        "bogus=1",   "baud=9600 x",  "9600,n,8,1,z", "9600,n,8,1,x,1", ",n,8,1",       "9600;n;8;1",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        RunOnMachine([&] {
            DCB dcb = StartingDcb();
            EXPECT_FALSE(BuildCommDCB(text, &dcb));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            // Compared with a fresh StartingDcb: the failed call wrote nothing, not even fBinary
            // or the flow-control members a good string changes.
            EXPECT_EQ(Bytes(dcb), Bytes(StartingDcb()));
        });
    }
}

TEST(Win32BuildCommDcb, NullArgumentsAreInvalidParameters)
{
    RunOnMachine([] {
        DCB dcb = StartingDcb();
        EXPECT_FALSE(BuildCommDCB(nullptr, &dcb));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // The DCB pointer is checked even when the string itself is well formed.
        EXPECT_FALSE(BuildCommDCB("9600,n,8,1", nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
}
