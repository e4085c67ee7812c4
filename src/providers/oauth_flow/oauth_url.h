#pragma once
// The URL parser lives in core, where the updater below the providers reaches it too.
#include "core/parsed_url.h"
