#pragma once

#include "dos/dos_services.h"  // upward: text/ is the lowest layer
