#pragma once
// The front end built from frontend/ at build time, embedded in the executable.
// Defined in the generated library orvel_frontend_assets.
#include <string>

#include "context/asset_bundle.h"
#include "platform/shell/page_bridge_script.h"

namespace orvel {

const AssetBundle& frontend_asset_bundle();

// The page bridge the front end's build made, which both shells run in their pages; empty
// when the bundle holds none (a build without the front end).
inline std::string frontend_page_bridge() {
    auto bytes = frontend_asset_bundle().lookup(platform::kPageBridgeAsset);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace orvel
