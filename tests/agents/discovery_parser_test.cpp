// The discovery line protocol read into systems and dashboards.
#include "agents/discovery_output_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel {
namespace {

using Texts = std::vector<std::string>;

TEST(DiscoveryParser, EmptyOrHeaderOnlyTextGivesNothing) {
    for (const std::string text : {"", "\n\n  \n", "scan_host=box\nscan_user=me\nscan_roots=/home /srv /opt\n",
                                   "system\tCodex\t/srv/codex\n", "process\tCodex\n", "dashboard\tHermes\tH\t \td\tc\n",
                                   "system\tUnknown\t/srv/thing\tpath match", "process\tUnknown\tx"}) {
        const auto findings = parse_agent_discovery_output(text);
        EXPECT_TRUE(findings.systems.empty()) << text;
        EXPECT_TRUE(findings.dashboards.empty()) << text;
    }
}

TEST(DiscoveryParser, AnOpenClawFolderIsOneInstallationNamedAfterItsRoot) {
    const auto findings =
        parse_agent_discovery_output("system\tOpenClaw\t/home/user/.openclaw/workspace\tpath match\n");
    ASSERT_EQ(findings.systems.size(), 1u);
    const auto& system = findings.systems[0];
    EXPECT_EQ(system.id, "system-openclaw-home-user-openclaw");
    EXPECT_EQ(system.runtime, "OpenClaw");
    EXPECT_EQ(system.name, "OpenClaw at .openclaw");
    EXPECT_EQ(system.root_path, "/home/user/.openclaw");
    EXPECT_EQ(system.status, "detected");
    // 55 for a folder, raised by its one evidence line.
    EXPECT_EQ(system.confidence, 60);
    EXPECT_EQ(system.evidence, (Texts{"path match: /home/user/.openclaw"}));
}

TEST(DiscoveryParser, InstallationRootsByRuntime) {
    struct Case {
        std::string line;
        std::string key_root;  // empty: skipped
    };
    const std::vector<Case> cases{
        {"system\tCodex\t/home/u/.codex/sessions", "/home/u/.codex"},
        {"system\tCodex\t/home/u/my-codex-notes", "/home/u/my-codex-notes"},
        {"system\tORVEL\t/opt/orvel-os/bin/", "/opt/orvel-os"},
        {"system\tHermes\t/srv/hermes-agent-2/x", "/srv/hermes-agent-2"},
        {"system\tOpenHands\t/opt/OpenHands-App/y", "/opt/OpenHands-App"},
        {"system\tAgent Zero\t/home/u/agent_zero/z", "/home/u/agent_zero"},
        {"system\tCodex\t/srv/tools/node_modules/codex", ""},
        {"system\tCodex\t/home/u/Build/codex", ""},
        {"system\tHermes\t/home/u/.hermes/profiles/work", "/home/u/.hermes"},
        {"system\tCodex\t/home/u/.hermes/profiles/codex", ""},
    };
    for (const auto& c : cases) {
        const auto findings = parse_agent_discovery_output(c.line + "\tpath match");
        if (c.key_root.empty()) {
            EXPECT_TRUE(findings.systems.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(findings.systems.size(), 1u) << c.line;
        EXPECT_EQ(findings.systems[0].root_path, c.key_root) << c.line;
    }
}

TEST(DiscoveryParser, OpenClawAgentsAreNamedAfterTheirFolderAndMergeTheirSoul) {
    const auto findings = parse_agent_discovery_output(
        "agent\tOpenClaw\tagent\t/home/user/.openclaw/agents/scout/agent\t\n"
        "agent\tOpenClaw\tagent\t/home/user/.openclaw/agents/inbox/agent\t\n"
        "agent\tOpenClaw\tScout\t/home/user/.openclaw/agents/Scout/agent\t/home/user/.openclaw/agents/Scout/agent/SOUL.md\n"
        "agent\tOpenClaw\tpilot\t/home/user/.openclaw/agent-bus/mailboxes/pilot\t\n");
    ASSERT_EQ(findings.systems.size(), 1u);
    const auto& system = findings.systems[0];
    EXPECT_EQ(system.root_path, "/home/user/.openclaw");
    EXPECT_EQ(system.name, "OpenClaw at .openclaw");
    ASSERT_EQ(system.agents.size(), 2u);
    EXPECT_EQ(system.agents[0].name, "scout");
    EXPECT_EQ(system.agents[0].path, "/home/user/.openclaw/agents/scout/agent");
    EXPECT_EQ(system.agents[0].soul_path, "/home/user/.openclaw/agents/Scout/agent/SOUL.md");
    EXPECT_EQ(system.agents[0].working_directory, "/home/user/.openclaw/agents/scout/agent");
    EXPECT_EQ(system.agents[0].message_command, std::nullopt);
    EXPECT_EQ(system.agents[0].status, "candidate");
    EXPECT_EQ(system.agents[1].name, "pilot");
    EXPECT_EQ(system.evidence, (Texts{"agent candidate: scout", "agent candidate: Scout", "agent candidate: pilot"}));
    // 50 for an agent-made entry, +24 for two agents, +15 for three evidence lines.
    EXPECT_EQ(system.confidence, 89);
}

TEST(DiscoveryParser, HermesProfilesGatherUnderOneSystem) {
    const auto findings = parse_agent_discovery_output(
        "system\tHermes\t/home/user/.hermes/profiles/work\tpath match\n"
        "system\tHermes\t/home/user/.hermes/profiles/home/\tpath match\n"
        "agent\tCodex\tx\t/home/user/.hermes/profiles/home/codex\t\n"
        "agent\tHermes\twork\t/home/user/.hermes/profiles/work\t\n");
    ASSERT_EQ(findings.systems.size(), 1u);
    const auto& system = findings.systems[0];
    EXPECT_EQ(system.name, "Hermes at .hermes");
    EXPECT_EQ(system.root_path, "/home/user/.hermes");
    ASSERT_EQ(system.agents.size(), 2u);
    EXPECT_EQ(system.agents[0].name, "work");
    EXPECT_EQ(system.agents[1].name, "home");
    EXPECT_EQ(system.agents[1].working_directory, "/home/user/.hermes/profiles/home/");
    // The agent line names the profile's folder again: one agent, one more evidence line.
    EXPECT_EQ(system.evidence, (Texts{"Hermes profile: work", "Hermes profile: home", "agent candidate: work"}));
}

TEST(DiscoveryParser, ProcessesCollapseDashboardsMergeEvidenceAndCrlfIsALineBreak) {
    const auto findings = parse_agent_discovery_output(
        "process\tCodex\tcodex serve\r\n"
        "process\tCodex\tcodex serve\r\r\n"
        "process\tCodex\tcodex exec\n"
        "dashboard\tHermes\tHermes Config\thttp://10.0.0.2:9119/config\tdirect\tcandidate\tLISTEN 0 0.0.0.0:9119\n"
        "dashboard\tHermes\tOther\thttp://10.0.0.2:9119/config\tneeds-tunnel\tlocal-only\tLISTEN\t[::]:9119\r\n"
        "dashboard\tAgent Zero\tAgent Zero\thttp://10.0.0.2:32080/\tdirect\tcandidate\n");
    ASSERT_EQ(findings.systems.size(), 1u);
    EXPECT_EQ(findings.systems[0].id, "system-codex-process");
    EXPECT_EQ(findings.systems[0].name, "Codex process");
    EXPECT_EQ(findings.systems[0].status, "running");
    EXPECT_EQ(findings.systems[0].root_path, std::nullopt);
    EXPECT_EQ(findings.systems[0].evidence, (Texts{"codex serve", "codex exec"}));
    EXPECT_EQ(findings.systems[0].confidence, 55);
    ASSERT_EQ(findings.dashboards.size(), 2u);
    EXPECT_EQ(findings.dashboards[0].runtime, "Agent Zero");
    EXPECT_TRUE(findings.dashboards[0].evidence.empty());
    const auto& hermes = findings.dashboards[1];
    EXPECT_EQ(hermes.name, "Hermes Config");
    EXPECT_EQ(hermes.route_mode, "direct");
    EXPECT_EQ(hermes.status, "candidate");
    EXPECT_EQ(hermes.evidence, (Texts{"LISTEN 0 0.0.0.0:9119", "LISTEN\t[::]:9119"}));
}

TEST(DiscoveryParser, ConfidenceIsRaisedBySightingsAndOrdersTheList) {
    EXPECT_EQ(scored_discovery_confidence(45, 0, 0), 45);
    EXPECT_EQ(scored_discovery_confidence(55, 1, 1), 72);
    EXPECT_EQ(scored_discovery_confidence(55, 3, 4), 95);
    EXPECT_EQ(scored_discovery_confidence(50, 6, 10), 95);
    const auto findings = parse_agent_discovery_output(
        "process\tORVEL\tx\n"
        "agent\tCodex\tc\t/srv/codex/agents/c\t\n"
        "system\tAgent Zero\t/srv/agent-zero\tpath match\n"
        "system\tOpenHands\t/srv/openhands\tpath match\n");
    std::vector<std::int64_t> confidences;
    Texts runtimes;
    for (const auto& system : findings.systems) {
        confidences.push_back(system.confidence);
        runtimes.push_back(system.runtime);
    }
    EXPECT_EQ(confidences, (std::vector<std::int64_t>{67, 60, 60, 50}));
    EXPECT_EQ(runtimes, (Texts{"Codex", "Agent Zero", "OpenHands", "ORVEL"}));
}

TEST(DiscoveryParser, NoiseFoldersInAnyCase) {
    const Texts fragments{"/node_modules/", "/package-backups/", "/.cache/", "/.config/", "/.github/",
                          "/.codex/cache/", "/.codex/tmp/", "/.codex/.tmp/", "/.codex.backup", "/.local/state/",
                          "/docs/", "/proof/", "/proofs/", "/templates/", "/assets/", "/dist/", "/build/",
                          "/target/", "/.git/", "/__pycache__/", "/optional-skills/", "/skills/", "/tests/", "/test/",
                          "/plugins/", "/ombrel-bridge-plugin/", "/lane6-backups/", "/obsidian-vault/", "/workspace_",
                          "/server-audits/", "/docker/", "/archive-", "/worktrees/", "/ombrel-source/", "/data/"};
    ASSERT_EQ(fragments.size(), 35u);
    for (const auto& fragment : fragments) {
        std::string upper = fragment;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(is_ignored_discovery_path("/home/u" + fragment + "x")) << fragment;
        EXPECT_TRUE(is_ignored_discovery_path("/home/u" + upper + "x")) << upper;
    }
    EXPECT_TRUE(is_ignored_discovery_path("/home/a/ombrel-bridge-plugin"));   // 28 characters
    EXPECT_TRUE(is_ignored_discovery_path("/ombrel-bridge-plugin"));          // exactly 21
    EXPECT_FALSE(is_ignored_discovery_path("ombrel-bridge-plugin"));          // 20, no slash
    EXPECT_FALSE(is_ignored_discovery_path("/home/u/.openclaw/workspace"));
    EXPECT_FALSE(is_ignored_discovery_path("/home/u/database/x"));
}

TEST(DiscoveryParser, PathHelpers) {
    EXPECT_EQ(parent_path_of("/a/b/"), "/a");
    EXPECT_EQ(parent_path_of("/a"), "/");
    EXPECT_EQ(parent_path_of("a"), std::nullopt);
    EXPECT_EQ(parent_path_of("a/b"), "a");
    EXPECT_EQ(last_path_segment("/a/b/"), "b");
    EXPECT_EQ(last_path_segment("/"), "/");
    EXPECT_EQ(last_path_segment("C:\\agents\\x"), "C:\\agents\\x");
}

}  // namespace
}  // namespace orvel
