#include "agents/agent_discovery_script.h"

namespace orvel {

// Read-only: it lists folders, the process list and the listening sockets, and
// prints one finding a line. No final line break.
std::string_view agent_discovery_script() {
    static constexpr std::string_view kScript = R"script(classify_runtime() {
  value=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
  case "$value" in
    *openclaw*) printf 'OpenClaw' ;;
    *hermes*) printf 'Hermes' ;;
    *agent-zero*|*agent_zero*|*agentzero*) printf 'Agent Zero' ;;
    *openhands*|*open-hands*) printf 'OpenHands' ;;
    *codex*) printf 'Codex' ;;
    *orvel*) printf 'ORVEL' ;;
    *) printf 'Unknown' ;;
  esac
}

first_route_host() {
  if command -v tailscale >/dev/null 2>&1; then
    tailscale ip -4 2>/dev/null | awk 'NF {print; exit}'
    return
  fi
  hostname -I 2>/dev/null | awk '{for (i=1; i<=NF; i++) if ($i !~ /^127\./) {print $i; exit}}'
}

printf 'scan_host='; hostname 2>/dev/null || true
printf '\nscan_user='; whoami 2>/dev/null || true
printf '\nscan_roots=/home /srv /opt\n'

route_host=$(first_route_host)
route_mode="tailscale"
if [ -z "$route_host" ]; then
  route_host=$(hostname -I 2>/dev/null | awk '{for (i=1; i<=NF; i++) if ($i !~ /^127\./) {print $i; exit}}')
  route_mode="direct"
fi
if [ -z "$route_host" ]; then
  route_host=$(hostname -f 2>/dev/null || hostname 2>/dev/null || printf '127.0.0.1')
  route_mode="direct"
fi
listeners=$(ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null || true)

emit_dashboard() {
  runtime="$1"
  name="$2"
  port="$3"
  route_path="$4"
  lines=$(printf '%s\n' "$listeners" | grep -E "[:.]$port[[:space:]]")
  line=$(printf '%s\n' "$lines" | head -n 1)
  [ -z "$line" ] && return
  mode="$route_mode"
  status="candidate"
  if printf '%s' "$lines" | grep -Eq "(0\.0\.0\.0:$port|\*:$port|\[::\]:$port|$route_host:$port)"; then
    mode="$route_mode"
  elif printf '%s' "$lines" | grep -Eq "(127\.0\.0\.1|\[::1\]|::1):$port"; then
    mode="needs-tunnel"
    status="local-only"
  fi
  printf 'dashboard\t%s\t%s\thttp://%s:%s%s\t%s\t%s\t%s\n' "$runtime" "$name" "$route_host" "$port" "$route_path" "$mode" "$status" "$line"
}

emit_dashboard "Hermes" "Hermes Config" "9119" "/config"
emit_dashboard "OpenClaw" "OpenClaw Gateway" "19789" "/"
emit_dashboard "OpenClaw" "OpenClaw Ombrel Bridge" "19789" "/plugins/ombrel-bridge/health"
emit_dashboard "Agent Zero" "Agent Zero" "32080" "/"

find /home /srv /opt -maxdepth 6 -type d \( \
  -iname '*openclaw*' -o -iname '*hermes*' -o -iname '*agent-zero*' -o -iname '*agent_zero*' -o \
  -iname '*agentzero*' -o -iname '*openhands*' -o -iname '*open-hands*' -o -iname '*codex*' -o -iname '*orvel*' \
\) -print 2>/dev/null | sort -u | head -n 120 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  printf 'system\t%s\t%s\tpath match\n' "$runtime" "$path"
done

find /home /srv /opt -maxdepth 8 -type d \( \
  -ipath '*/.hermes/profiles/*' -o -ipath '*/hermes/profiles/*' \
\) -print 2>/dev/null | sort -u | head -n 120 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  name=$(basename "$path")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 9 -type d \( \
  -ipath '*/.openclaw/agents/*/agent' -o -ipath '*/openclaw/agents/*/agent' \
\) -print 2>/dev/null | sort -u | head -n 220 | while IFS= read -r path; do
  name=$(basename "$(dirname "$path")")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\tOpenClaw\t%s\t%s\t%s\n' "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 9 -type d \( \
  -ipath '*/.openclaw/agent-bus/mailboxes/*' -o -ipath '*/openclaw/agent-bus/mailboxes/*' \
\) -print 2>/dev/null | sort -u | head -n 220 | while IFS= read -r path; do
  parent=$(basename "$(dirname "$path")")
  [ "$parent" = "mailboxes" ] || continue
  name=$(basename "$path")
  printf 'agent\tOpenClaw\t%s\t%s\t\n' "$name" "$path"
done

find /home /srv /opt -maxdepth 8 -type d \( \
  -ipath '*/agent-zero*/agents/*' -o -ipath '*/agent_zero*/agents/*' -o \
  -ipath '*/openhands*/agents/*' -o -ipath '*/open-hands*/agents/*' \
\) -print 2>/dev/null | sort -u | head -n 160 | while IFS= read -r path; do
  runtime=$(classify_runtime "$path")
  [ "$runtime" = "Unknown" ] && continue
  name=$(basename "$path")
  soul=""
  [ -f "$path/soul.md" ] && soul="$path/soul.md"
  [ -z "$soul" ] && [ -f "$path/SOUL.md" ] && soul="$path/SOUL.md"
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$path" "$soul"
done

find /home /srv /opt -maxdepth 8 -type f \( \
  -iname 'soul.md' -o -iname 'SOUL.md' -o -iname 'agent*.json' -o -iname '*agent*.md' -o -iname '*agent*.yaml' -o -iname '*agent*.yml' \
\) -print 2>/dev/null | sort -u | head -n 160 | while IFS= read -r file; do
  runtime=$(classify_runtime "$file")
  base=$(basename "$file")
  dir=$(dirname "$file")
  name=$(basename "$dir")
  [ "$runtime" = "Unknown" ] && continue
  soul=""
  case "$(printf '%s' "$base" | tr '[:upper:]' '[:lower:]')" in
    soul.md) soul="$file" ;;
  esac
  printf 'agent\t%s\t%s\t%s\t%s\n' "$runtime" "$name" "$file" "$soul"
done

ps -eo comm=,args= 2>/dev/null | grep -Ei 'openclaw|hermes|agent.?zero|openhands|open-hands|codex|orvel' | grep -Ev 'grep|ORVEL_DISCOVERY' | head -n 80 | while IFS= read -r process_line; do
  runtime=$(classify_runtime "$process_line")
  [ "$runtime" = "Unknown" ] && continue
  printf 'process\t%s\t%s\n' "$runtime" "$process_line"
done

if ps -eo comm=,args= 2>/dev/null | grep -Ei 'openhands|open-hands' | grep -Ev 'grep|ORVEL_DISCOVERY' >/dev/null; then
  emit_dashboard "OpenHands" "OpenHands" "3000" "/"
  emit_dashboard "OpenHands" "OpenHands" "3001" "/"
fi)script";
    return kScript;
}

}  // namespace orvel
