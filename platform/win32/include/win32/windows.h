// Everything an application includes to reach the Win32-style API.
#pragma once

#include "win32/devices.h"
#include "win32/errors.h"
#include "win32/events.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/serial.h"
#include "win32/types.h"
