// The null-modem cable between two converters' connectors, with stand-in
// connectors that record what reaches them: data crosses to the other
// side, RTS becomes the other's CTS, DTR its DSR and DCD, and pulling one
// plug drops the other side's inputs.
#include "converter/line_settings.h"
#include "converter/null_modem_cable.h"

#include <gtest/gtest.h>

#include <vector>

using namespace usbdevices;

namespace {

// Send hands its bytes to Arrive, which appends them to arrived, so every byte that reaches this
// connector, by either path, is recorded. SetInputLines keeps only the latest lines, and Line
// serves the settings held in line.
struct RecordingConnector : ConverterPins {
    void Send(std::span<const UCHAR> bytes) override { Arrive(bytes); }
    void Arrive(std::span<const UCHAR> bytes) override { arrived.insert(arrived.end(), bytes.begin(), bytes.end()); }
    void SetInputLines(InputLines lines) override { inputs = lines; }
    const LineSettings& Line() const override { return line; }

    std::vector<UCHAR> arrived;
    InputLines inputs{true, true, true, true};  // not yet driven: shows a missed update
    LineSettings line;
};

}  // namespace

TEST(NullModemCable, DataCrossesToTheOtherConverterOnly)
{
    auto cable = NullModemCable::Make();
    RecordingConnector first;
    RecordingConnector second;
    cable->EndA()->Connected(first);
    cable->EndB()->Connected(second);
    // Each side sends different bytes, so a connector that got its own bytes back, or both
    // messages, fails the comparison.
    const std::vector<UCHAR> hello = {'h', 'i'};
    cable->EndA()->Received(hello);
    cable->EndB()->Received(std::vector<UCHAR>{'y', 'o'});
    EXPECT_EQ(second.arrived, hello);
    EXPECT_EQ(first.arrived, (std::vector<UCHAR>{'y', 'o'}));
}

TEST(NullModemCable, EachSidesOutputsAreTheOthersInputs)
{
    struct Case {
        OutputLines driven;
        InputLines seen;
    };
    // Each row pairs one side's outputs with the inputs the other side must see. RTS maps to CTS,
    // and DTR maps to both DSR and DCD. The third row shows that breakOn changes no input line,
    // and the last row shows that all lines drop again.
    const Case cases[] = {
        {{.rts = true}, {.cts = true}},
        {{.dtr = true}, {.dsr = true, .dcd = true}},
        {{.rts = true, .dtr = true, .breakOn = true}, {.cts = true, .dsr = true, .dcd = true}},
        {{}, {}},
    };
    auto cable = NullModemCable::Make();
    RecordingConnector first;
    RecordingConnector second;
    cable->EndA()->Connected(first);
    // With B not yet plugged in, connecting A must drive A's inputs all false, overwriting the
    // all-true start value.
    EXPECT_EQ(first.inputs, InputLines{}) << "nothing at the other end yet";
    cable->EndB()->Connected(second);
    // The same outputs are driven from A and then from B, so each row checks both directions of
    // the cable.
    for (const Case& c : cases) {
        cable->EndA()->OutputLinesChanged(c.driven);
        EXPECT_EQ(second.inputs, c.seen);
        cable->EndB()->OutputLinesChanged(c.driven);
        EXPECT_EQ(first.inputs, c.seen);
    }
}

TEST(NullModemCable, APlugPutInSeesTheOtherSideAndOnePulledDropsIt)
{
    auto cable = NullModemCable::Make();
    RecordingConnector first;
    RecordingConnector second;
    cable->EndA()->Connected(first);
    // A drives its outputs before B is connected, so B's inputs on Connected must come from A's
    // current state rather than from a later change.
    cable->EndA()->OutputLinesChanged({.rts = true, .dtr = true});
    cable->EndB()->Connected(second);
    EXPECT_EQ(second.inputs, (InputLines{.cts = true, .dsr = true, .dcd = true}));
    // Pulling A drops all of B's inputs, and bytes B sends afterwards are not delivered to A's
    // connector.
    cable->EndA()->Disconnected();
    EXPECT_EQ(second.inputs, InputLines{});
    cable->EndB()->Received(std::vector<UCHAR>{'x'});
    EXPECT_TRUE(first.arrived.empty()) << "nothing reaches a plug out of its connector";
}
