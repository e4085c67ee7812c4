#pragma once
// The front end built from frontend/ at build time, embedded in the executable.
// Defined in the generated library orvel_frontend_assets.
#include "context/asset_bundle.h"

namespace orvel {

const AssetBundle& frontend_asset_bundle();

}  // namespace orvel
