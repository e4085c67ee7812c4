import { describe, expect, it } from "vitest";
import { vaultErrorText } from "../../src/vault/vaultErrors";

describe("vault refusals in words", () => {
  it("says each refusal as a sentence with its code beside it, and keeps a message already in words", () => {
    const cases: [string, string][] = [
      [
        "vault_provider_auto_detection_failed_choose_provider",
        "The provider could not be detected from this key. Choose the provider, then store the key again. (vault_provider_auto_detection_failed_choose_provider)",
      ],
      ["vault_provider_unknown_choose_provider", "The Vault does not know that provider. Choose one from the list. (vault_provider_unknown_choose_provider)"],
      ["  vault_priority_invalid  ", "Choose a fallback priority from 0 to 10000. (vault_priority_invalid)"],
      [
        "vault_entry_revision_or_status_changed",
        "That entry changed since it was shown. Refresh the Vault, then try again. (vault_entry_revision_or_status_changed)",
      ],
      [
        "vault_secure_storage_write_failed; Unable to persist Vault create cleanup failure: disk I/O error",
        "The key could not be written to this desktop's secure credential store. Retry the cleanup, then add the key again. (vault_secure_storage_write_failed; Unable to persist Vault create cleanup failure: disk I/O error)",
      ],
      // A code this screen has no sentence for is still said in words.
      ["provider_rejected_key", "Provider rejected key. (provider_rejected_key)"],
      // Texts that already say what happened stay as they are.
      ["account_authority_changed: retry under the current account", "account_authority_changed: retry under the current account"],
      ["Unable to read Vault cleanup state: database is locked", "Unable to read Vault cleanup state: database is locked"],
      ["Secure credential store unavailable", "Secure credential store unavailable"],
      ["Unsupported mock command: read_api_vault", "Open the installed ORVEL OS app to manage Vault securely."],
    ];
    for (const [refusal, shown] of cases) expect(vaultErrorText(refusal), refusal).toBe(shown);
  });

  it("has a sentence for every refusal of the commands the screen calls", () => {
    const codes = [
      "vault_locked_unlock_to_manage", "vault_locked_unlock_to_reveal", "vault_owner_lock_unavailable", "vault_authority_intent_invalid",
      "vault_request_id_invalid", "vault_request_id_reused_with_different_metadata", "vault_friendly_label_invalid_or_secret_shaped",
      "vault_sync_policy_invalid", "vault_mobile_only_policy_cannot_store_desktop_secret", "vault_mobile_only_policy_cannot_own_desktop_secret",
      "vault_mobile_only_policy_cannot_claim_desktop_secret", "vault_secret_invalid", "vault_secure_storage_unavailable",
      "vault_secure_storage_read_failed", "vault_secure_storage_delete_failed", "vault_entry_id_invalid", "vault_entry_not_found_for_account",
      "vault_entry_revision_exhausted", "vault_entry_not_revealable", "vault_entry_changed_during_verification",
      "vault_entry_secret_changed_during_verification", "vault_provider_verification_task_failed", "vault_cleanup_target_not_pending",
      "vault_legacy_claim_not_found", "vault_legacy_claim_owned_by_another_account", "vault_legacy_claim_requires_user_confirmation",
      "vault_agent_id_invalid", "vault_agent_key_agent_already_exists", "vault_agent_key_not_found", "vault_agent_key_revision_conflict_or_revoked",
      "vault_agent_key_scope_invalid",
    ];
    for (const code of codes) {
      const shown = vaultErrorText(code);
      expect(shown.endsWith(` (${code})`), code).toBe(true);
      // A sentence of its own, not the code's words read back.
      expect(shown.toLowerCase().startsWith(code.replace(/_/g, " ")), code).toBe(false);
      expect(shown.length, code).toBeGreaterThan(code.length + 20);
    }
  });
});
