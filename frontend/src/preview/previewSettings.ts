import { frontendSetting, frontendSettings } from "../shell/frontendSettings";

export { oauthCatalogueEntry, oauthProviderKey, type OAuthCatalogueEntry } from "../providers/providerCatalogue";

// Build-time settings of the browser preview (environment variables ORVEL_FRONTEND_*).
export const previewSettings = {
  ...frontendSettings,
  updateDownloadUrl: frontendSetting("ORVEL_FRONTEND_UPDATE_DOWNLOAD_URL", "https://downloads.vaskerune.example/orvel-os/ORVEL-OS-0.2.7-setup.exe"),
  releasePageUrl: frontendSetting("ORVEL_FRONTEND_RELEASE_PAGE_URL", "https://vaskerune.example/orvel-os/releases"),
};
