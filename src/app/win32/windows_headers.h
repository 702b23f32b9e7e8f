// windows_headers.h -- the Windows headers as the face includes them: without their worst macros
// (min, max, the GDI's ERROR).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
