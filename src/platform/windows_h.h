// <windows.h> as every Windows unit includes it: without the rarely used
// interfaces (faster to compile) and without the min and max macros, which
// would break std::min, std::max and numeric_limits<T>::max().
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
