// URB builders, URB size arithmetic and USBD status codes.
#include "usb/usbdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// kFill is the byte written all over a FilledUrb. kFilledStatus is four of those bytes read as one
// USBD_STATUS, which is what Hdr.Status holds if no builder wrote it.
constexpr UCHAR kFill = 0xA5;
constexpr USBD_STATUS kFilledStatus = static_cast<USBD_STATUS>(0xA5A5A5A5u);

// A URB full of a known pattern, so a test sees which fields a builder left
// alone.
struct FilledUrb {
    // Fills the whole URB union, not just the member a builder targets, so every field a builder
    // skips still shows the pattern.
    FilledUrb() { std::memset(&urb, kFill, sizeof(urb)); }
    URB urb;
};

// Static storage gives the same non-null address on every call, so a second call can be compared
// with the pointer the builder stored. The tests only compare this pointer.
PMDL FakeMdl()
{
    static UCHAR storage[64];
    return reinterpret_cast<PMDL>(storage);
}

TEST(UrbBuilders, GetDescriptorRequestFillsTheDescriptorFieldsOnly)
{
    FilledUrb filled;
    UCHAR buffer[18];
    URB link{};
    // String descriptor 2 in language 0x0409, with a linked URB, so each argument lands in a field
    // of its own with a distinct value.
    UsbBuildGetDescriptorRequest(&filled.urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, 2,
                                 0x0409, buffer, nullptr, sizeof(buffer), &link);
    const _URB_CONTROL_DESCRIPTOR_REQUEST& request = filled.urb.UrbControlDescriptorRequest;
    EXPECT_EQ(request.Hdr.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(request.Hdr.Length, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    EXPECT_EQ(request.DescriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(request.Index, 2);
    EXPECT_EQ(request.LanguageId, 0x0409);
    EXPECT_EQ(request.TransferBuffer, buffer);
    EXPECT_EQ(request.TransferBufferMDL, nullptr);
    EXPECT_EQ(request.TransferBufferLength, 18u);
    EXPECT_EQ(request.UrbLink, &link);
    // The status must still read as the fill pattern, so the builder leaves Hdr.Status untouched.
    EXPECT_EQ(request.Hdr.Status, kFilledStatus) << "the stack sets the status";
}

TEST(UrbBuilders, BulkTransferRequestFillsPipeBufferAndFlags)
{
    FilledUrb filled;
    const USBD_PIPE_HANDLE pipe{7};
    UsbBuildInterruptOrBulkTransferRequest(&filled.urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, nullptr,
                                           FakeMdl(), 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    const _URB_BULK_OR_INTERRUPT_TRANSFER& request = filled.urb.UrbBulkOrInterruptTransfer;
    EXPECT_EQ(request.Hdr.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(request.Hdr.Length, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    EXPECT_EQ(request.PipeHandle, pipe);
    // IN combined with short-transfer-OK reads back as 3, so the builder stores the flags exactly
    // as given.
    EXPECT_EQ(request.TransferFlags, 3u);
    EXPECT_EQ(request.TransferBufferLength, 64u);
    // A null buffer is given together with an MDL, and the builder stores both as given without
    // choosing between them.
    EXPECT_EQ(request.TransferBuffer, nullptr);
    EXPECT_EQ(request.TransferBufferMDL, FakeMdl());
    EXPECT_EQ(request.UrbLink, nullptr);
}

TEST(UrbBuilders, VendorRequestCarriesTheFunctionCodeItIsGiven)
{
    // Device, interface and other recipients all go through the same builder, and each function
    // code must come back unchanged.
    const USHORT functions[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_OTHER};
    for (USHORT function : functions) {
        SCOPED_TRACE(function);
        FilledUrb filled;
        UCHAR data[3] = {1, 2, 3};
        UsbBuildVendorRequest(&filled.urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 0x0B,
                              0x1234, 0x0002, data, nullptr, sizeof(data), nullptr);
        const _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = filled.urb.UrbControlVendorClassRequest;
        EXPECT_EQ(request.Hdr.Function, function);
        EXPECT_EQ(request.Hdr.Length, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        // A flags argument of 0 reads back as USBD_TRANSFER_DIRECTION_OUT, and a reserved-bits
        // argument of 0 leaves those bits at 0.
        EXPECT_EQ(request.TransferFlags, USBD_TRANSFER_DIRECTION_OUT);
        EXPECT_EQ(request.RequestTypeReservedBits, 0);
        EXPECT_EQ(request.Request, 0x0B);
        EXPECT_EQ(request.Value, 0x1234);
        EXPECT_EQ(request.Index, 0x0002);
        EXPECT_EQ(request.TransferBuffer, data);
        EXPECT_EQ(request.TransferBufferMDL, nullptr);
        EXPECT_EQ(request.TransferBufferLength, 3u);
        EXPECT_EQ(request.UrbLink, nullptr);
    }
}

TEST(UrbBuilders, FeatureRequestSizesItselfAndSetsSelectorAndIndex)
{
    FilledUrb filled;
    // The feature builder takes no length argument but still sets Hdr.Length to the size of its
    // own record.
    UsbBuildFeatureRequest(&filled.urb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, 0x81,
                           nullptr);
    const _URB_CONTROL_FEATURE_REQUEST& request = filled.urb.UrbControlFeatureRequest;
    EXPECT_EQ(request.Hdr.Function, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
    EXPECT_EQ(request.Hdr.Length, sizeof(_URB_CONTROL_FEATURE_REQUEST));
    EXPECT_EQ(request.FeatureSelector, USB_FEATURE_ENDPOINT_STALL);
    EXPECT_EQ(request.Index, 0x81);
    EXPECT_EQ(request.UrbLink, nullptr);
}

TEST(UrbBuilders, GetStatusRequestAsksForTwoBytes)
{
    FilledUrb filled;
    USHORT status = 0;
    // No length is passed, yet the builder sets the transfer length to 2 bytes for the USHORT
    // status.
    UsbBuildGetStatusRequest(&filled.urb, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, &status, nullptr, nullptr);
    const _URB_CONTROL_GET_STATUS_REQUEST& request = filled.urb.UrbControlGetStatusRequest;
    EXPECT_EQ(request.Hdr.Function, URB_FUNCTION_GET_STATUS_FROM_DEVICE);
    EXPECT_EQ(request.Hdr.Length, sizeof(_URB_CONTROL_GET_STATUS_REQUEST));
    EXPECT_EQ(request.TransferBufferLength, 2u);
    EXPECT_EQ(request.TransferBuffer, &status);
    EXPECT_EQ(request.TransferBufferMDL, nullptr);
    EXPECT_EQ(request.Index, 0);
    EXPECT_EQ(request.UrbLink, nullptr);
}

TEST(UrbBuilders, SelectConfigurationWithoutDescriptorAsksForTheUnconfiguredState)
{
    FilledUrb filled;
    // A null descriptor asks for the unconfigured state, and the request needs only the bare
    // record.
    UsbBuildSelectConfigurationRequest(&filled.urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(filled.urb.UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(filled.urb.UrbHeader.Length, sizeof(_URB_SELECT_CONFIGURATION));
    EXPECT_EQ(filled.urb.UrbSelectConfiguration.ConfigurationDescriptor, nullptr);
}

TEST(UrbBuilders, SelectInterfaceRecordCoversTheRestOfTheRequest)
{
    // Storage is sized for an interface with 3 pipes. The builder must derive the interface
    // record's Length as GET_USBD_INTERFACE_SIZE(3) from that total, so the record covers the rest
    // of the request.
    std::vector<UCHAR> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(3), kFill);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    const USBD_CONFIGURATION_HANDLE configuration{5};
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(storage.size()), configuration, 1, 2);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(urb->UrbHeader.Length, storage.size());
    EXPECT_EQ(urb->UrbSelectInterface.ConfigurationHandle, configuration);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.InterfaceNumber, 1);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.AlternateSetting, 2);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(3));
}

TEST(UrbSizes, IsochronousPacketsFollowTheFirstToTheEndOfTheUrb)
{
    // The record already holds one packet, so one packet needs no extra space.
    EXPECT_EQ(GET_ISO_URB_SIZE(1), sizeof(_URB_ISOCH_TRANSFER));
    for (std::size_t packets : {std::size_t{1}, std::size_t{2}, std::size_t{6}, std::size_t{1000}}) {
        SCOPED_TRACE(packets);
        const std::size_t size = GET_ISO_URB_SIZE(packets);
        EXPECT_EQ(size, offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
        std::vector<UCHAR> storage(size);
        auto* urb = reinterpret_cast<PURB>(storage.data());
        // The address just past the last packet must equal the end of the storage, so the packets
        // run exactly to the end, even for 1000 of them.
        auto* afterLast = reinterpret_cast<UCHAR*>(&urb->UrbIsochronousTransfer.IsoPacket[packets - 1] + 1);
        EXPECT_EQ(afterLast, storage.data() + size);
    }
    EXPECT_EQ(sizeof(USBD_ISO_PACKET_DESCRIPTOR), 12u);
}

TEST(UrbSizes, SelectConfigurationRequestHoldsEveryInterfaceAndPipe)
{
    const std::size_t start = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // 2 interfaces and 4 pipes give 2 × 16 + 4 × 20 = 112 bytes after the start, however the pipes
    // are split between the interfaces.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 4), start + GET_USBD_INTERFACE_SIZE(1) + GET_USBD_INTERFACE_SIZE(3));
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 10),
              start + 3 * GET_USBD_INTERFACE_SIZE(0) + 10 * sizeof(USBD_PIPE_INFORMATION));
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 0), sizeof(_URB_SELECT_CONFIGURATION))
        << "never smaller than the record itself";
    // By the formula, 0 interfaces and 0 pipes would need only the bytes before Interface, yet the
    // size reads back as the full record.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(0, 0), sizeof(_URB_SELECT_CONFIGURATION));
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 16u);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(3), 16u + 3 * 20);
}

TEST(UsbdStatus, StateBitsClassifyEachCode)
{
    struct Case {
        USBD_STATUS status;
        bool success, pending, error, halted;
    };
    // Success also covers pending and canceled. Halted holds for a stall and for a device gone.
    // Every other failure is an error without a halt.
    const Case cases[] = {
        {USBD_STATUS_SUCCESS, true, false, false, false},
        {USBD_STATUS_PENDING, true, true, false, false},
        {USBD_STATUS_CANCELED, true, false, false, false},
        {USBD_STATUS_STALL_PID, false, false, true, true},
        {USBD_STATUS_DEVICE_GONE, false, false, true, true},
        {USBD_STATUS_INVALID_PIPE_HANDLE, false, false, true, false},
        {USBD_STATUS_ERROR_SHORT_TRANSFER, false, false, true, false},
    };
    for (const Case& test : cases) {
        // Failures are labelled with the code's name rather than its number.
        SCOPED_TRACE(UsbdStatusName(test.status));
        EXPECT_EQ(USBD_SUCCESS(test.status), test.success);
        EXPECT_EQ(USBD_PENDING(test.status), test.pending);
        EXPECT_EQ(USBD_ERROR(test.status), test.error);
        EXPECT_EQ(USBD_HALTED(test.status), test.halted);
    }
}

TEST(UsbdStatus, NamesKnownCodesAndShowsOthersInHex)
{
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS_STALL_PID), "USBD_STATUS_STALL_PID");
    EXPECT_STREQ(UsbdStatusName(USBD_STATUS_DEVICE_GONE), "USBD_STATUS_DEVICE_GONE");
    // A code with no name is shown as 0x followed by eight upper-case hex digits.
    EXPECT_STREQ(UsbdStatusName(static_cast<USBD_STATUS>(0xC0000099u)), "0xC0000099");
}

}  // namespace
