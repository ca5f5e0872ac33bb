// Includes its own folder, an allowed file and one header above it.
#pragma once
#include "channel/own.h"
#include "support/allowed.h"
#include "phone/top.h"
