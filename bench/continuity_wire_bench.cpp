// The continuity envelope read from text and from a parsed value and written in
// both forms, and the fingerprint of a 1,000-event push, each beside the least
// the job needs from the JSON library: its parse or its dump of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/continuity_envelope.h"
#include "core/json_text_reader.h"
#include "core/sha256.h"
#include "ombrel/ledger/continuity_push_handling.h"
#include "ombrel/wire/continuity_sync_messages.h"

namespace {

// Compact JSON with no whitespace between tokens, shared by the envelope benchmarks and the push
// bodies. The escaped quotes around A and B make a reader unescape and a writer escape. The
// streamSequence of 4711 must stay in step with the text push_text searches for.
const std::string kEnvelope =
    R"({"eventId":"evt.messages.0123456789abcdef","streamId":"stream.continuity.primary.device.phone.one",)"
    R"("streamSequence":4711,"hlc":{"wallTime":"2026-03-01T07:59:00.123Z","counter":3,"nodeId":"device.phone.one"},)"
    R"("occurredAt":"2026-03-01T07:59:00.123Z","entityId":"message.0123456789abcdef","revision":2,"tombstone":false,)"
    R"("origin":{"accountRef":"account.42","product":"ombrel","deviceId":"device.phone.one","runtimeId":"runtime.phone.one"},)"
    R"("correlationId":"correlation.0123456789abcdef","causationId":"causation.0123456789abcdef",)"
    R"("payload":{"domain":"messages","eventType":"message.created","entityId":"message.0123456789abcdef",)"
    R"("data":{"conversationId":"conversation.one","role":"user","text":"See you at the station at 8, bring the )"
    R"(tickets \"A\" and \"B\".","attachments":[],"sentAt":"2026-03-01T07:59:00.123Z","order":17}},)"
    R"("integrity":{"hashAlgorithm":"sha256","contentHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("previousEventHash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},)"
    R"("signature":{"algorithm":"Ed25519","keyId":"key.phone.one",)"
    R"("value":"c2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJlc2lnbmF0dXJl"}})";

// Builds a push body whose events are copies of kEnvelope that differ only in streamSequence, so
// even the eventId repeats. push_text(2) holds sequences 1 and 2; push_text(0) gives an empty
// events array.
std::string push_text(int events) {
    std::string text = R"({"protocolId":"vaskerune.continuity.sync.v1","version":1,"messageType":"push",)"
                       R"("accountRef":"account.42","requestId":"request.bench","sourceDeviceId":"device.phone.one",)"
                       R"("streamId":"stream.continuity.primary.device.phone.one","baseCursor":null,"events":[)";
    for (int i = 0; i < events; ++i) {
        // The comma goes before each event but the first, since JSON allows none after the last.
        if (i) text += ',';
        auto event = kEnvelope;
        const std::string from = R"("streamSequence":4711)";
        // Works on this round's copy, so kEnvelope keeps its 4711 for the next search. Sequences
        // start at 1: i = 0 writes 1 and i = 999 writes 1000. If the searched text were absent,
        // find would return npos and replace would throw std::out_of_range.
        event.replace(event.find(from), from.size(), R"("streamSequence":)" + std::to_string(i + 1));
        text += event;
    }
    return text + R"(],"blobs":{"manifests":[],"chunks":[]}})";
}

void BM_EnvelopeReadFromText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ContinuityEventEnvelope_deserialize_from_str(kEnvelope));
}
BENCHMARK(BM_EnvelopeReadFromText);

void BM_EnvelopeReadFromValue(benchmark::State& state) {
    // Parsed once before the loop, so the timing covers only the step from parsed value to
    // envelope.
    const auto value = orvel::read_json_document(kEnvelope).value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ContinuityEventEnvelope_deserialize_value(value));
}
BENCHMARK(BM_EnvelopeReadFromValue);

void BM_NlohmannParseEnvelope(benchmark::State& state) {
    // The parsed value is a temporary, so each iteration pays for freeing its tree as well as
    // building it.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kEnvelope));
}
BENCHMARK(BM_NlohmannParseEnvelope);

void BM_EnvelopeWriteCompact(benchmark::State& state) {
    // Reading happens ahead of the loop, which leaves only the writing to be timed.
    const auto envelope = orvel::ContinuityEventEnvelope_deserialize_from_str(kEnvelope).value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ContinuityEventEnvelope_to_json_string(envelope));
}
BENCHMARK(BM_EnvelopeWriteCompact);

void BM_EnvelopeWriteValue(benchmark::State& state) {
    const auto envelope = orvel::ContinuityEventEnvelope_deserialize_from_str(kEnvelope).value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::ContinuityEventEnvelope_serialize(envelope));
}
BENCHMARK(BM_EnvelopeWriteValue);

void BM_NlohmannDumpEnvelope(benchmark::State& state) {
    const auto value = nlohmann::json::parse(kEnvelope);
    // Without an indent argument dump writes compact text, which makes it the counterpart of the
    // compact write.
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDumpEnvelope);

// The fingerprint of a decoded push: its value form, canonical text and SHA-256.
void BM_PushFingerprint1000(benchmark::State& state) {
    // The 1,000-event text is built, parsed and decoded once, outside the timing. The loop then
    // starts from the typed push, not from its JSON.
    const auto push =
        orvel::ContinuityPush_deserialize_value_for_testing(orvel::read_json_document(push_text(1000)).value()).value();
    for (auto _ : state) benchmark::DoNotOptimize(orvel::compute_continuity_push_request_hash(push));
}
BENCHMARK(BM_PushFingerprint1000)->Unit(benchmark::kMillisecond);

// The least a fingerprint of the same parsed body needs: one dump and its SHA-256.
void BM_NlohmannDumpAndHashPush1000(benchmark::State& state) {
    const auto value = nlohmann::json::parse(push_text(1000));
    // The dump has to be made anew in each iteration because its cost is part of the baseline.
    // nlohmann::json keeps object keys sorted, so the hashed text is not in the order push_text
    // wrote.
    for (auto _ : state) benchmark::DoNotOptimize(orvel::sha256_hex(value.dump()));
}
BENCHMARK(BM_NlohmannDumpAndHashPush1000)->Unit(benchmark::kMillisecond);

}  // namespace
