#pragma once
// Each desktop change of a schedule as one signed, chained "schedules" event
// for the paired phone, appended, projected and queued in the desktop outbox
// inside the caller's immediate transaction.
#include <string>
#include <string_view>

#include "account/account_authority.h"
#include "core/result.h"
#include "core/time.h"
#include "ombrel/identity/installation_identity.h"
#include "ombrel/identity/installation_signing_key.h"
#include "ombrel/messages/message_outbox.h"
#include "scheduler/schedule_store.h"

namespace orvel {

struct ScheduleEventIds {
    std::string mutation_key;
    std::string event_id;
    std::string correlation_id;
    std::string causation_id;
    std::string outbox_receipt_id;
};

// From "<schedule id>:<revision>:<event type>": the same change always has the same ids.
ScheduleEventIds derive_schedule_event_ids(std::string_view schedule_id, std::int64_t revision,
                                           std::string_view event_type);

// "stream.orvel.schedules." and the short digest of the device id.
std::string schedule_stream_id(std::string_view device_id);

struct ScheduleEventSigner {
    const OmbrelInstallationIdentity& identity;
    const InstallationSigningKey& key;
};

// An identical change published before returns its stored outbox item.
Result<OmbrelMessagesOutboxItem> publish_schedule_continuity_event(WorkspaceDatabase& db, OsKeyringKeyStore& data_keys,
                                                                   const StoredSchedule& schedule,
                                                                   std::string_view event_type, bool tombstone,
                                                                   ScheduleEventSigner signer,
                                                                   const AccountAuthority& authority, const Clock& clock);

}  // namespace orvel
