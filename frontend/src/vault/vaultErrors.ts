import { humanizeLabel } from "../shell/primitives/labels";

// What each refusal of the Vault's commands means to the person who met it. The code
// stays beside the sentence, so a report of it still names the exact refusal.
const sentences: Record<string, string> = {
  vault_locked_unlock_to_manage: "The Vault is locked. Unlock it to manage keys.",
  vault_locked_unlock_to_reveal: "The Vault is locked. Unlock it to reveal a key.",
  vault_owner_lock_unavailable: "The Vault is busy with another change. Try again in a moment.",
  vault_authority_intent_invalid: "This request does not match the signed-in account. Refresh the Vault, then try again.",
  vault_request_id_invalid: "This request could not be identified. Try again.",
  vault_request_id_reused_with_different_metadata: "This request was already used for a different change. Try again.",
  vault_request_metadata_serialization_failed: "This request could not be prepared. Try again.",
  vault_friendly_label_invalid_or_secret_shaped: "Enter a friendly label of 1 to 120 characters that does not look like a key.",
  vault_priority_invalid: "Choose a fallback priority from 0 to 10000.",
  vault_sync_policy_invalid: "Choose one of the offered sync policies.",
  vault_mobile_only_policy_cannot_store_desktop_secret: "A mobile-only key cannot be stored on this desktop. Choose another sync policy.",
  vault_mobile_only_policy_cannot_own_desktop_secret: "A key stored on this desktop cannot become mobile-only. Choose another sync policy.",
  vault_mobile_only_policy_cannot_claim_desktop_secret: "A key on this desktop cannot be claimed as mobile-only. Choose another sync policy.",
  vault_provider_unknown_choose_provider: "The Vault does not know that provider. Choose one from the list.",
  vault_provider_auto_detection_failed_choose_provider: "The provider could not be detected from this key. Choose the provider, then store the key again.",
  vault_secret_invalid: "Enter an API key of at most 32,768 bytes.",
  vault_secure_storage_unavailable: "This desktop's secure credential store is not available. Start or unlock your keyring, then try again.",
  vault_secure_storage_write_failed: "The key could not be written to this desktop's secure credential store. Retry the cleanup, then add the key again.",
  vault_secure_storage_read_failed: "The key could not be read from this desktop's secure credential store.",
  vault_secure_storage_delete_failed: "The key could not be removed from this desktop's secure credential store. Retry the cleanup.",
  vault_keyring_cleanup_retry_required: "Secure-storage cleanup did not finish. Retry the cleanup.",
  vault_create_staged_cleanup_intent: "The key was not stored completely. Retry the cleanup.",
  vault_create_staging_changed: "The new entry changed while its key was stored. Refresh the Vault.",
  vault_create_receipt_changed: "The new entry changed while its key was stored. Refresh the Vault.",
  vault_entry_id_invalid: "That entry could not be identified. Refresh the Vault.",
  vault_entry_not_found_for_account: "That entry is no longer in this account's Vault. Refresh the Vault.",
  vault_entry_revision_or_status_changed: "That entry changed since it was shown. Refresh the Vault, then try again.",
  vault_entry_revision_exhausted: "That entry cannot be changed any further. Add its key as a new entry instead.",
  vault_entry_not_revealable: "That entry's key cannot be revealed on this desktop.",
  vault_entry_changed_before_verification: "That entry changed before it could be verified. Refresh the Vault, then verify again.",
  vault_entry_changed_during_verification: "That entry changed while it was verified. Refresh the Vault, then verify again.",
  vault_entry_secret_changed_during_verification: "The key changed while it was verified. Verify it again.",
  vault_verification_secret_binding_missing: "The stored key of this entry is missing. Delete the entry and add the key again.",
  vault_provider_live_verification_failed: "The provider did not accept this key.",
  vault_provider_verification_task_failed: "The verification could not finish. Try again.",
  vault_provider_metadata_requires_repair: "This entry's provider details need repair. Delete the entry and add the key again.",
  vault_capabilities_invalid: "This entry's capabilities could not be read.",
  vault_capability_invalid: "This entry's capabilities could not be read.",
  vault_capabilities_storage_invalid: "This entry's capabilities could not be read.",
  vault_capabilities_serialization_failed: "This entry's capabilities could not be written.",
  vault_health_state_invalid: "This entry's health state could not be read.",
  vault_quota_state_invalid: "This entry's provider limit could not be read.",
  vault_timestamp_invalid: "A time stored in the Vault could not be read.",
  vault_device_id_invalid: "This desktop's Vault device could not be identified.",
  vault_status_not_exportable: "That entry cannot be shared in its current state.",
  vault_cleanup_target_not_found_for_account: "That entry has no cleanup for this account. Refresh the Vault.",
  vault_cleanup_target_not_pending: "That entry has no cleanup waiting. Refresh the Vault.",
  vault_cleanup_target_binding_invalid: "The stored key reference of that cleanup could not be read.",
  vault_legacy_id_invalid: "That legacy provider reference could not be identified. Refresh the Vault.",
  vault_legacy_claim_not_found: "That legacy provider reference is no longer available. Refresh the Vault.",
  vault_legacy_claim_not_pending: "That legacy provider reference was already handled.",
  vault_legacy_claim_changed: "That legacy provider reference changed while it was claimed. Refresh the Vault.",
  vault_legacy_claim_owned_by_another_account: "That legacy provider reference belongs to another account.",
  vault_legacy_claim_requires_user_confirmation: "Confirm that you recognize this provider setup before claiming it.",
  vault_agent_id_invalid: "That agent name cannot be used. Use letters, digits, dots, dashes or underscores.",
  vault_agent_key_agent_already_exists: "That agent already has a key. Regenerate or revoke it instead.",
  vault_agent_key_id_invalid: "That agent key could not be identified. Refresh the list.",
  vault_agent_key_not_found: "That agent key is no longer listed. Refresh the list.",
  vault_agent_key_request_id_conflict: "This request was already used for a different agent key change. Try again.",
  vault_agent_key_revision_conflict: "That agent key changed since it was shown. Refresh the list, then try again.",
  vault_agent_key_revision_conflict_or_revoked: "That agent key changed or was revoked since it was shown. Refresh the list.",
  vault_agent_key_revision_invalid: "That agent key's revision could not be read. Refresh the list.",
  vault_agent_key_scope_invalid: "That agent key asks for a scope the Node does not offer.",
  vault_agent_key_scopes_storage_invalid: "That agent key's scopes could not be read.",
  vault_agent_key_scopes_serialization_failed: "That agent key's scopes could not be written.",
  vault_agent_key_receipt_invalid: "That agent key's history could not be read.",
  vault_agent_key_secret_shown_once: "An agent key is shown only once. Regenerate it for a new one.",
};

const codeAtStart = /^([a-z][a-z0-9]*(?:_[a-z0-9]+)+)(?=$|[:;])/;

// A refusal in words: a known code as its sentence, another bare code humanised; the code
// follows in brackets with whatever came after it. A message already in words is kept.
export function vaultErrorText(message: string): string {
  if (message.includes("Unsupported mock command")) return "Open the installed ORVEL OS app to manage Vault securely.";
  const trimmed = message.trim();
  const code = codeAtStart.exec(trimmed)?.[1];
  if (!code) return message;
  const rest = trimmed.slice(code.length);
  const sentence = sentences[code] ?? (rest === "" ? `${humanizeLabel(code)}.` : null);
  return sentence ? `${sentence} (${trimmed})` : message;
}
