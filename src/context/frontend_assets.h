#pragma once
// The front end built from frontend/ at build time, embedded in the executable.
// Defined in the generated library orvel_frontend_assets.
#include <string>
#include <string_view>

#include "context/asset_bundle.h"
#include "platform/shell/page_bridge_script.h"
#include "platform/shell/provider_oauth_window.h"

namespace orvel {

const AssetBundle& frontend_asset_bundle();

// A script the front end's build made for the shells to run; empty when the bundle holds none
// (a build without the front end).
inline std::string frontend_shell_script(std::string_view key) {
    auto bytes = frontend_asset_bundle().lookup(key);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}
// The page bridge, which both shells run in their pages.
inline std::string frontend_page_bridge() { return frontend_shell_script(platform::kPageBridgeAsset); }
// What the provider sign-in window runs in the provider's page.
inline std::string frontend_provider_sign_in_scripts() { return frontend_shell_script(platform::kProviderSignInAsset); }

}  // namespace orvel
