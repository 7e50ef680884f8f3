// What the page benchmarks share: the real headless application started in a folder of its own,
// called over its bridge, and a profile of the shape a provider writes.
import { launchApp, temporaryHome } from "../e2e/harness.mjs";

// A profile of `count` nodes in five regions, with the groups a provider writes.
export function benchProfile(count) {
  const regions = ["🇭🇰 HK", "🇯🇵 JP", "🇺🇸 US", "🇸🇬 SG", "🇬🇧 GB"];
  const names = [];
  const lines = ["mixed-port: 0", "proxies:"];
  for (let i = 0; i < count; i++) {
    const name = `${regions[i % regions.length]} ${String(i + 1).padStart(2, "0")}${i % 7 === 0 ? " [2x]" : ""}`;
    names.push(name);
    lines.push(`  - {name: "${name}", type: http, server: 127.0.0.1, port: 1}`);
  }
  const list = (members) => members.map((name) => `"${name}"`).join(", ");
  lines.push("proxy-groups:");
  lines.push(`  - {name: Proxy, type: select, proxies: [Auto, ${list(names)}]}`);
  lines.push(`  - {name: Auto, type: url-test, proxies: [${list(names)}], url: "http://127.0.0.1:9/", interval: 3600, lazy: true}`);
  for (const region of regions) lines.push(`  - {name: "${region}", type: select, proxies: [${list(names.filter((name) => name.startsWith(region)))}]}`);
  lines.push("rules:", "  - DOMAIN-SUFFIX,example.com,Proxy", "  - MATCH,DIRECT", "");
  return lines.join("\n");
}

// Starts the application with its home, runtime and platform folders under a new folder (`root`)
// and the stand-in kernel; `invoke` calls a command over the bridge and returns its answer.
export async function startBenchApp(binary, kernel, started, prefix) {
  const { root, env } = await temporaryHome(prefix, { MIHOMO_BIN: kernel });
  const app = launchApp(binary, env, started);
  const address = await app.address;
  const { origin, hash } = new URL(address);
  const invoke = async (name, args) => {
    const response = await fetch(`${origin}/invoke/${name}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${hash.slice(1)}`, "Content-Type": "application/json", Origin: origin },
      body: JSON.stringify(args),
    });
    if (!response.ok || response.headers.get("Quorvine-Outcome") !== "ok") {
      throw new Error(`${name}: HTTP ${response.status} ${await response.text()}`);
    }
    return response.json();
  };
  return { root, env, app, address, origin, invoke };
}
