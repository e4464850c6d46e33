#pragma once

#include "text/short_text.h"  // allowed
