// The whole wire module: record descriptions, the JSON codec, printf-style formatting, durations.
#pragma once

#include "wire/duration.h"
#include "wire/format.h"
#include "wire/json.h"
#include "wire/record.h"
#include "wire/typename.h"
