/*
 * Parses one JSON literal during static initialisation into a constant; being inline, it is one
 * object shared by the source files that include it.
 */
#pragma once
// A well-formed pairing consume request as a phone sends it.
#include <nlohmann/json.hpp>

namespace orvel::test {

// Has no peerCallbackUrl, so a test that needs one adds it to a copy. Malformed text would make
// parse throw before main.
inline const nlohmann::json kConsumeRequest = nlohmann::json::parse(R"({"protocolId":"vaskerune.continuity.pairing.v1","version":1,
  "messageType":"consumeRequest","consumeId":"consume.one","accountRef":"account.42","setupCode":"ABCD-EFGH-JKLM",
  "requestedAt":"2026-03-01T08:00:00Z",
  "device":{"deviceId":"device.phone","product":"ombrel","kind":"phone","displayName":"Phone","platform":"android",
            "publicKey":{"algorithm":"Ed25519","keyId":"key.phone","value":"AAAA","thumbprint":"00"}},
  "runtime":{"runtimeId":"runtime.phone","runtimeKind":"ombrel-android","version":"1.4.0","agentIds":[],
             "capabilities":["sync.push"]},
  "requestedCapabilities":["sync.push"],
  "proof":{"algorithm":"Ed25519","keyId":"key.phone","challengeId":"challenge.one","signature":"c2ln"}})");

}  // namespace orvel::test
