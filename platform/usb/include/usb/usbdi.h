// Everything a USB function driver includes to reach the USB stack.
#pragma once

#include "usb/descriptors.h"
#include "usb/hub_ioctl.h"
#include "usb/urb.h"
#include "usb/urb_builders.h"
#include "usb/usbd_interface.h"
#include "usb/usbd_library.h"
#include "usb/usbd_status.h"
