// End-to-end walk of the README's set-up as an ordinary user: a throw-away user whose sudo asks
// for a password (typed at a terminal) runs `bash scripts/run.sh` in a tree of their own, then uses
// the application from the page in Chromium, which runs as that user too: installs the helper;
// local → system proxy → TUN → system proxy → local; TUN off → on at once; a profile change and a
// node choice while TUN runs; quits with Ctrl-C. The user's tree is reached through a link of the
// user's, and a Ctrl-C at run.sh's first password prompt ends it before anything starts. The same
// walk in a `cp -a` copy the user made of the tree. Then a Ctrl-C just after launchd starts ends
// run.sh with nothing started after it, launchd is killed (SIGKILL) and run.sh, run again, starts a
// launchd of its own and TUN is installed again. Last the user moves the copy and removes its old
// stores and its build as the README says. Each step is judged by the application's reply, the
// stored mode, the Wi-Fi service's proxies, the device and its routes and the page's top bar.
// Needs root; it runs itself in a network namespace of its own.
// Usage: node e2e/setup.mjs <bundled quorvine> <artefact folder> <source tree>
import { spawn, spawnSync } from "node:child_process";
import { randomBytes, createHash } from "node:crypto";
import { chmod, chown, lchown, mkdir, mkdtemp, readFile, realpath, rm, stat, symlink, writeFile } from "node:fs/promises";
import { existsSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import path from "node:path";
import { CLOSED_RELEASE_HOSTS, launchBrowser, oneWifiService, openShownPage, startWalk, TIMEOUT, useFreePorts, waitForText } from "./harness.mjs";
import { drawnSwitches, givenBack, helperReady, inPrivateNetwork, pointsAt, profileAndNodeUnderTun, reached, routed, routeTable, switchFromPage, tunServers, until, uplink, utunDevices } from "./tun_world.mjs";

inPrivateNetwork();
const { args: [, artefacts, source], tally, check } = await startWalk(3, "node e2e/setup.mjs <quorvine> <artefacts> <source tree>");
const sha16 = (text) => createHash("sha256").update(text).digest("hex").slice(0, 16);
const routesBefore = uplink();

// The user: no password-less rule; sudo asks for the password at the terminal.
const user = `qvset${randomBytes(4).toString("hex")}`;
const password = randomBytes(12).toString("hex");
const work = await mkdtemp("/tmp/quorvine-setup-");
await chmod(work, 0o755);
const home = path.join(work, "home");
const sudoers = `/etc/sudoers.d/quorvine-${user}`;
const made = spawnSync("useradd", ["--system", "--user-group", "--no-create-home", "--home-dir", home, "--shell", "/bin/bash", user], { encoding: "utf8" });
if (made.status !== 0) {
  console.error(`useradd failed: ${made.stderr}`);
  process.exit(1);
}
const uid = Number(spawnSync("id", ["-u", user], { encoding: "utf8" }).stdout);
const gid = Number(spawnSync("id", ["-g", user], { encoding: "utf8" }).stdout);
spawnSync("chpasswd", { input: `${user}:${password}\n` });
await writeFile(sudoers, `${user} ALL=(root) ALL\n`, { mode: 0o440 });
const asUser = (command, args, options = {}) => spawnSync("setpriv", [`--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--", command, ...args], { encoding: "utf8", env: { PATH: process.env.PATH, HOME: home }, ...options });
await mkdir(home);
await chown(home, uid, gid);

const servers = await tunServers();

// The browser runs as the user, through a wrapper that gives up root first.
const browserAs = path.join(work, "chromium-as-user");
await writeFile(browserAs, `#!/bin/sh\nexec setpriv --reuid=${uid} --regid=${gid} --init-groups -- /usr/bin/chromium "$@"\n`, { mode: 0o755 });

// The user's own tree: the sources as they stand, with the page's packages, every file the user's.
// Its build folder starts with the tests, the benchmarks and the desktop window off (the walk runs
// the application headless), and the user's compiler cache lets a copied tree's build reuse the
// first one's work.
const tree = path.join(work, "quorvine");
await mkdir(tree);
spawnSync("sh", ["-c", `tar -C "$0" --exclude=./build --exclude='./build-*' --exclude=./ui/node_modules --exclude=./.git -cf - . | tar -C "$1" -xf - && cp -a "$0/ui/node_modules" "$1/ui/"`, source, tree], { stdio: "inherit" });
await mkdir(path.join(tree, "build/platform-root/Library/Preferences/SystemConfiguration"), { recursive: true });
await writeFile(path.join(tree, "build/CMakeCache.txt"), "QUORVINE_BUILD_TESTS:BOOL=OFF\nQUORVINE_BUILD_BENCH:BOOL=OFF\nQUORVINE_DESKTOP:BOOL=OFF\n");
await oneWifiService(path.join(tree, "build/platform-root/Library/Preferences/SystemConfiguration/quorvine-network-state.json"));
// QUORVINE_SETUP_CCACHE names a compiler cache kept from an earlier run (QUORVINE_E2E_KEEP) to
// build with instead, which shortens a run on a developer's machine; it is given to this run's user.
const ccache = process.env.QUORVINE_SETUP_CCACHE || path.join(work, "ccache");
await mkdir(ccache, { recursive: true });
spawnSync("chown", ["-R", `${uid}:${gid}`, tree, ccache]);
// The user's copy goes into a folder of the user's.
const copies = path.join(work, "copies");
await mkdir(copies);
await chown(copies, uid, gid);
const copy = path.join(copies, "quorvine");
// The user reaches the tree through a link of their own.
const linked = path.join(home, "quorvine");
await symlink(tree, linked);
await lchown(linked, uid, gid);

// Everything root keeps for a tree: its signing store and its system store.
const storesOf = async (folder) => {
  const build = path.join(await realpath(folder).catch(() => folder), "build");
  return [`/var/lib/quorvine/signing/${sha16(build)}`, `/var/lib/quorvine/system/${sha16(path.join(build, "platform-root"))}`];
};
const launchdOf = async (folder) => path.join((await storesOf(folder))[0], "quorvine-launchd");
const launchdPids = (executable) => readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === executable;
  } catch {
    return false;
  }
});

// The processes running as the user.
const usersProcesses = () => readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
  try {
    return /^Uid:\t(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] === String(uid);
  } catch {
    return false;
  }
});
// Whether the user holds a sudo ticket: a record of sudo's time stamp file for a tty, a parent
// process or every terminal (types 1 to 3) that `sudo -k` has not disabled (flag 1).
function sudoTicket() {
  let records;
  try {
    records = readFileSync(`/run/sudo/ts/${user}`);
  } catch {
    return false;
  }
  for (let at = 0; at + 8 <= records.length;) {
    const size = records.readUInt16LE(at + 2);
    const type = records.readUInt16LE(at + 4);
    if (type >= 1 && type <= 3 && (records.readUInt16LE(at + 6) & 1) === 0) return true;
    if (size === 0) break;
    at += size;
  }
  return false;
}

// What of the user's still runs, the browser's helpers aside.
const usersRunning = () => usersProcesses().filter((pid) => {
  try {
    return !readlinkSync(`/proc/${pid}/exe`).startsWith("/usr/lib/chromium/");
  } catch {
    return false;
  }
});
async function killUsersProcesses() {
  for (let tries = 0; tries < 100; tries++) {
    const left = usersProcesses();
    if (left.length === 0) return;
    for (const pid of left) spawnSync("kill", ["-KILL", pid]);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
// The exit status of `run`, or "running" when it has not ended within `limit` ms.
const endOf = (run, limit = 60_000) => Promise.race([run.exited, new Promise((resolve) => setTimeout(() => resolve("running"), limit))]);
const readme = readFileSync(path.join(source, "README.md"), "utf8");

// `bash scripts/run.sh` as the user at a terminal, in `folder` as a shell that went there names it
// (a link the same): sudo's password typed when it asks, the page's address once the application
// prints it, Ctrl-C to quit. With `cutAtPrompt` the first prompt is answered with Ctrl-C instead.
function runSetUp(folder, env, { cutAtPrompt = false } = {}) {
  const child = spawn("setpriv", [`--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "--", "script", "-qfec", "bash scripts/run.sh", "/dev/null"], {
    cwd: folder,
    env: { ...env, PWD: folder },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const run = { child, output: "", prompts: 0, pages: [], exited: new Promise((resolve) => child.once("exit", (code) => resolve(code))) };
  run.address = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      run.output += chunk;
      const asked = (run.output.match(/\[sudo\] password for/g) ?? []).length;
      for (; run.prompts < asked; run.prompts++) child.stdin.write(cutAtPrompt ? "\x03" : `${password}\n`);
      // Each start of the application prints its page's address.
      run.pages = [...run.output.matchAll(/Quorvine page: (\S+)\r?\n/g)].map((found) => found[1]);
      if (run.pages.length) resolve(run.pages[0]);
    });
    child.once("exit", (code) => reject(new Error(`run.sh ended with ${code}:\n${run.output.slice(-4000)}`)));
    child.once("error", reject);
  });
  run.address.catch(() => {});
  run.quit = async () => {
    child.stdin.write("\x03");
    return run.exited;
  };
  return run;
}

const started = [];
const environment = (name) => ({
  PATH: process.env.PATH,
  SHELL: "/bin/bash",
  HOME: path.join(home, name),
  XDG_RUNTIME_DIR: path.join(home, name, "run"),
  TERM: "dumb",
  CCACHE_DIR: ccache,
  CCACHE_BASEDIR: work,
  CCACHE_NOHASHDIR: "1",
  QUORVINE_RELEASE_HOSTS_FOR_TEST: CLOSED_RELEASE_HOSTS,
  QUORVINE_SAFETY_TARGETS_FOR_TEST: servers.setting,
});
async function userHome(name) {
  const env = environment(name);
  for (const folder of [env.HOME, env.XDG_RUNTIME_DIR]) {
    await mkdir(folder, { recursive: true, mode: 0o700 });
    await chown(folder, uid, gid);
  }
  return env;
}

// Chromium as the user, in a profile folder of the user's.
async function userBrowser(name, env) {
  const folder = path.join(work, `browser-${name}`);
  for (const made of [folder, path.join(folder, "browser")]) {
    await mkdir(made);
    await chown(made, uid, gid);
  }
  return launchBrowser(folder, { executablePath: browserAs, env });
}

// Watches what the browser cut because the machine's network changed (TUN switching on or off
// changes the routes): the page's event stream, which the page opens again at once without a word
// to the user, is no error; any other read cut so is one. Also records each time the page told the
// user the application could not be reached.
async function watchCuts(page) {
  const cuts = { streams: 0, others: [] };
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText !== "net::ERR_NETWORK_CHANGED") return;
    const where = new URL(request.url()).pathname;
    if (where === "/events") cuts.streams++;
    else cuts.others.push(where);
  });
  await page.evaluate(() => {
    window.__reaches = [];
    new MutationObserver(() => window.__reaches.push(document.documentElement.dataset.reach)).observe(document.documentElement, { attributes: true, attributeFilter: ["data-reach"] });
  });
  return cuts;
}

// The console errors that are faults: all but the browser's line for each event stream it cut.
function faults(problems, cuts) {
  let streams = cuts.streams;
  return problems.filter((problem) => !(problem.includes("net::ERR_NETWORK_CHANGED") && streams-- > 0));
}

// No console error, no read cut but the event stream, the page never telling the application
// gone, and no error toast on the page, then it closes.
async function pageClean(page, problems, name, cuts) {
  check(`${name}: no console error`, faults(problems, cuts).length === 0, faults(problems, cuts).join(" | "));
  check(`${name}: no read but the event stream cut by a network change`, cuts.others.length === 0, cuts.others.join(" "));
  const reaches = (await page.evaluate(() => window.__reaches)) ?? ["(the page was loaded again)"];
  check(`${name}: the page never told the application gone`, !reaches.includes("unreachable") && !reaches.includes("refused"), `${reaches} (event streams cut: ${cuts.streams})`);
  const shown = await page.evaluate(() => window.__toasts.filter((toast) => toast.kind === "error").map((toast) => toast.text));
  check(`${name}: no error toast`, shown.length === 0, shown.join(" | "));
  await page.close();
}

const outcome = (name, reply, expected) => reached(check, name, reply, expected);

// The whole walk in one tree: the set-up, then every mode from the page, then Ctrl-C.
async function walk(folder, name) {
  const env = await userHome(name);
  const dataDir = path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon");
  const networkState = path.join(folder, "build/platform-root/Library/Preferences/SystemConfiguration/quorvine-network-state.json");
  const settings = async () => JSON.parse(await readFile(path.join(dataDir, "settings.json"), "utf8"));
  const storedMode = async () => (await settings()).networkMode;
  const wifi = async () => JSON.parse(await readFile(networkState, "utf8")).services[0].proxies ?? {};
  const run = runSetUp(folder, env);
  started.push(run);
  const address = await Promise.race([run.address, new Promise((_, reject) => setTimeout(() => reject(new Error(`no page address:\n${run.output.slice(-4000)}`)), 1_200_000))]);
  check(`${name}: sudo asked for the password at the terminal`, run.prompts >= 1, run.output.slice(-2000));
  check(`${name}: launchd runs from root's copy before the page is printed`, launchdPids(await launchdOf(folder)).length === 1, run.output.slice(-2000));
  const context = await userBrowser(name, env);
  try {
    let { page, problems } = await openShownPage(context, address);
    let cuts = await watchCuts(page);
    const settled = await useFreePorts(dataDir, { uid, gid });
    await servers.add(page);

    ({ page, problems, cuts } = await installHelper(context, { page, problems, cuts }, run, name));

    // Local.
    await page.click('[data-nav="overview"]');
    await page.waitForSelector("#start-button:not([disabled])", { timeout: TIMEOUT });
    await page.click("#start-button");
    await waitForText(page, "#top-runtime-line", "本地代理运行中");
    check(`${name}: local: stored mode manual, no proxy, no device`, await storedMode() === "manual" && givenBack(await wifi()) && utunDevices().length === 0, JSON.stringify(await wifi()));

    const proxySwitch = page.locator('#overview-view input[data-mode="system_proxy"]');
    const tunSwitch = page.locator('#overview-view input[data-mode="tun"]');
    const drawn = (proxy, tun) => drawnSwitches(page, proxy, tun);
    const topBar = async (text) => until(async () => (await page.textContent("#top-bar-status")).includes(text), TIMEOUT);

    // Local → system proxy.
    const toProxy = await switchFromPage(page, proxySwitch);
    outcome(`${name}: local → system proxy: the reply`, toProxy, toProxy.network?.systemProxyActive === true && await storedMode() === "system_proxy");
    check(`${name}: local → system proxy: the Wi-Fi proxies point at the kernel`, pointsAt(await wifi(), settled.mixedPort), JSON.stringify(await wifi()));
    check(`${name}: local → system proxy: the page`, await drawn(true, false) && await topBar("系统代理运行中"), await page.textContent("#top-bar-status"));

    // System proxy → TUN: the helper's runtime stays root's whatever the user did to the tree.
    const toTun = await switchFromPage(page, tunSwitch);
    outcome(`${name}: system proxy → TUN: the reply`, toTun, toTun.network?.tunActive === true && toTun.network?.systemProxyActive === false && await storedMode() === "tun");
    check(`${name}: system proxy → TUN: the proxies are given back`, givenBack(await wifi()), JSON.stringify(await wifi()));
    check(`${name}: system proxy → TUN: the device carries the traffic`, await until(routed), routeTable());
    check(`${name}: system proxy → TUN: the page`, await drawn(false, true) && await topBar("TUN 运行中"), await page.textContent("#top-bar-status"));

    // A profile change and a node choice while TUN runs.
    await profileAndNodeUnderTun(page, check, dataDir, name);

    // TUN → system proxy.
    const backToProxy = await switchFromPage(page, proxySwitch);
    outcome(`${name}: TUN → system proxy: the reply`, backToProxy, backToProxy.network?.systemProxyActive === true && backToProxy.network?.tunActive === false && await storedMode() === "system_proxy");
    check(`${name}: TUN → system proxy: the proxies point at the kernel, the device is gone`, pointsAt(await wifi(), settled.mixedPort) && await until(() => utunDevices().length === 0 && routeTable() === routesBefore), routeTable());
    check(`${name}: TUN → system proxy: the page`, await drawn(true, false) && await topBar("系统代理运行中"), await page.textContent("#top-bar-status"));

    // System proxy → local: the switch stops, the settings choose the local mode, the start runs it.
    const stopped = await switchFromPage(page, proxySwitch);
    outcome(`${name}: system proxy off: the reply`, stopped, stopped.network?.state === "closed");
    check(`${name}: system proxy off: the proxies are given back`, givenBack(await wifi()), JSON.stringify(await wifi()));
    await page.click('[data-nav="settings"]');
    await page.check('#settings-form input[name="networkMode"][value="manual"]');
    await page.click("#settings-save");
    check(`${name}: the local mode is stored`, await until(async () => await storedMode() === "manual", TIMEOUT));
    await page.click('[data-nav="overview"]');
    await page.waitForSelector("#start-button:not([disabled])", { timeout: TIMEOUT });
    await page.click("#start-button");
    check(`${name}: system proxy → local: the page and the proxies`, await topBar("本地代理运行中") && givenBack(await wifi()) && utunDevices().length === 0, await page.textContent("#top-bar-status"));

    // Local → TUN, TUN off → on at once.
    const localToTun = await switchFromPage(page, tunSwitch);
    outcome(`${name}: local → TUN: the reply`, localToTun, localToTun.network?.tunActive === true && await storedMode() === "tun");
    check(`${name}: local → TUN: the device carries the traffic`, await until(routed), routeTable());
    const off = await switchFromPage(page, tunSwitch);
    outcome(`${name}: TUN off: the reply`, off, off.network?.state === "closed");
    const onAgain = await switchFromPage(page, tunSwitch);
    outcome(`${name}: TUN off → on at once: the reply`, onAgain, onAgain.network?.tunActive === true && await storedMode() === "tun");
    check(`${name}: TUN off → on at once: the device and the page`, await until(routed) && await drawn(false, true) && await topBar("TUN 运行中"), routeTable());
    await page.screenshot({ path: path.join(artefacts, `setup-${name}-tun.png`), fullPage: true });

    // Quit from the terminal while TUN runs: the exit clean-up, and launchd ends with run.sh.
    await pageClean(page, problems, name, cuts);
    check(`${name}: Ctrl-C ends run.sh cleanly`, await run.quit() === 0, run.output.slice(-2000));
    check(`${name}: after the quit: no device, the routes and the proxies as before, no launchd`,
      await until(async () => utunDevices().length === 0 && routeTable() === routesBefore && givenBack(await wifi()) && launchdPids(await launchdOf(folder)).length === 0, 60_000),
      `${routeTable()} ${launchdPids(await launchdOf(folder))}`);
  } finally {
    await context.close();
  }
}

// Settings → TUN helper: installed from the panel (or ready already), the helper answering. An
// executable launchd marks starts again to carry its group, at a new address, which the user
// opens: the page of that start is returned.
async function installHelper(context, opened, run, name) {
  let { page, problems, cuts } = opened;
  await page.click('[data-nav="settings"]');
  await page.waitForSelector("#tun-panel", { timeout: TIMEOUT });
  await page.waitForFunction(() => /TUN 辅助服务已就绪|安装辅助服务/.test(document.querySelector("#tun-panel")?.textContent ?? ""), null, { timeout: TIMEOUT });
  const install = page.locator('#tun-panel [data-action="tun-install"]');
  if (await install.count()) {
    // The page of the start that ends: clean up to here.
    check(`${name}: no console error before the installation`, faults(problems, cuts).length === 0, faults(problems, cuts).join(" | "));
    const starts = run.pages.length;
    await install.click();
    const restarted = await until(() => run.pages.length > starts, 120_000);
    check(`${name}: the application starts again with its identity`, restarted, run.output.slice(-2000));
    if (!restarted) throw new Error(`${name}: the application did not start again`);
    await page.close();
    ({ page, problems } = await openShownPage(context, run.pages.at(-1)));
    cuts = await watchCuts(page);
  }
  const ready = await helperReady(page);
  check(`${name}: the helper is installed and ready`, ready, await page.textContent("#tun-panel"));
  if (!ready) throw new Error(`${name}: the helper is not ready`);
  return { page, problems, cuts };
}

try {
  // Ctrl-C at run.sh's first password prompt: sudo ends normally on it, and run.sh ends there with
  // nothing built or started after it.
  const cut = runSetUp(linked, await userHome("cut"), { cutAtPrompt: true });
  started.push(cut);
  const cutEnded = await endOf(cut);
  check("Ctrl-C at the first password prompt ends run.sh", cut.prompts === 1 && cutEnded === 130, `${cutEnded}: ${cut.output.slice(-2000)}`);
  check("after a Ctrl-C at the first password prompt nothing is built or started, and no sudo ticket stays",
    !cut.output.includes("Quorvine page:") && !existsSync(path.join(tree, "build/build.ninja")) && await until(() => usersRunning().length === 0, 10_000) && !sudoTicket(),
    `${usersRunning()} ${sudoTicket()} ${cut.output.slice(-2000)}`);
  if (cutEnded === "running") {
    await killUsersProcesses();
    await cut.exited;
  }

  // The set-up through the link: root's stores are the tree's own, and the README names them.
  await walk(linked, "fresh");
  const idLines = readme.match(/^ {4}id=.*\n {4}build_id=.*$/m)?.[0].replace(/^ {4}/gm, "") ?? "false";
  const named = spawnSync("bash", ["-c", `cd "$0" && ${idLines}\nprintf '%s %s' "$id" "$build_id"`, linked], { encoding: "utf8" }).stdout.split(" ");
  const treeStores = await storesOf(tree);
  check("the README's names of the stores, in the tree reached through its link, are the stores root made",
    treeStores[0].endsWith(`/${named[1]}`) && treeStores[1].endsWith(`/${named[0]}`) && treeStores.every((store) => existsSync(store)), `${named} ${treeStores}`);
  // The user copies the tree, as it stands, and runs the set-up there.
  const copied = asUser("cp", ["-a", tree, copy]);
  check("the user copies the tree", copied.status === 0, copied.stderr);
  if (copied.status !== 0) throw new Error("no copy");
  await walk(copy, "copy");

  // launchd killed: its socket stays, root's. run.sh, run again, starts a launchd of its own
  // (never taking the stale socket for it), and TUN works again.
  const env = await userHome("again");
  const first = runSetUp(copy, env);
  started.push(first);
  await first.address;
  const killed = launchdPids(await launchdOf(copy));
  check("launchd runs before it is killed", killed.length === 1);
  for (const pid of killed) process.kill(Number(pid), "SIGKILL");
  const launchd = await launchdOf(copy);
  await until(() => launchdPids(launchd).length === 0, 30_000);
  await first.quit();
  // Ctrl-C just after launchd starts: run.sh ends, launchd with it, and nothing starts after it.
  const cutLaunchd = runSetUp(copy, env);
  started.push(cutLaunchd);
  let appeared = false;
  for (const deadline = Date.now() + 600_000; !appeared && Date.now() < deadline && cutLaunchd.child.exitCode === null;) {
    appeared = launchdPids(launchd).length > 0;
    if (!appeared) await new Promise((resolve) => setTimeout(resolve, 5));
  }
  cutLaunchd.child.stdin.write("\x03");
  const cutLaunchdEnded = await endOf(cutLaunchd);
  check("Ctrl-C just after launchd starts ends run.sh", appeared && cutLaunchdEnded === 130, `${cutLaunchdEnded}: ${cutLaunchd.output.slice(-2000)}`);
  check("after a Ctrl-C just after launchd starts, launchd is gone, nothing starts after it and no sudo ticket stays",
    await until(() => launchdPids(launchd).length === 0 && usersRunning().length === 0, 30_000) && !cutLaunchd.output.includes("Quorvine page:") && !sudoTicket(),
    `${launchdPids(launchd)} ${usersRunning()} ${sudoTicket()} ${cutLaunchd.output.slice(-2000)}`);
  if (cutLaunchdEnded === "running") {
    await killUsersProcesses();
    await cutLaunchd.exited;
  }
  const second = runSetUp(copy, env);
  started.push(second);
  const address = await second.address;
  check("run.sh starts launchd again after it was killed", launchdPids(launchd).length === 1, second.output.slice(-2000));
  const context = await userBrowser("again", env);
  try {
    let { page, problems } = await openShownPage(context, address);
    let cuts = await watchCuts(page);
    await useFreePorts(path.join(env.HOME, "Library/Application Support/com.nolbrek.pallidon"), { uid, gid });
    await servers.add(page, true);
    ({ page, problems, cuts } = await installHelper(context, { page, problems, cuts }, second, "again"));
    await page.click('[data-nav="overview"]');
    const on = await switchFromPage(page, page.locator('#overview-view input[data-mode="tun"]'));
    outcome("after launchd was killed: TUN on", on, on.network?.tunActive === true);
    check("after launchd was killed: the device carries the traffic", await until(routed), routeTable());
    await pageClean(page, problems, "again", cuts);
  } finally {
    await context.close();
  }
  check("Ctrl-C ends the second run.sh cleanly", await second.quit() === 0, second.output.slice(-2000));
  check("the device is gone at the end", await until(() => utunDevices().length === 0 && routeTable() === routesBefore, 60_000), routeTable());

  // A launchd that cannot start (root's store opened to others, which it refuses) is told on the
  // terminal before the application starts.
  const [, systemStore] = await storesOf(copy);
  const { mode } = await stat(systemStore);
  await chmod(systemStore, 0o777);
  const refused = runSetUp(copy, env);
  started.push(refused);
  await refused.address;
  const told = refused.output.indexOf("run.sh: launchd did not start");
  check("a launchd that cannot start is told before the application starts", told >= 0 && told < refused.output.indexOf("Quorvine page:") && launchdPids(launchd).length === 0, refused.output.slice(-2000));
  await refused.quit();
  await chmod(systemStore, mode & 0o7777);

  // The user moves the copy: the stores of its old path stay, and the README's recipe, given that
  // path, removes them; the user's own `rm -rf build` removes the moved build, the executable
  // launchd marked included.
  const moved = path.join(copies, "moved");
  const oldStores = await storesOf(copy);
  const movedIt = asUser("mv", [copy, moved]);
  check("the user moves the copy", movedIt.status === 0, movedIt.stderr);
  const recipe = readme.match(/^ {4}old=.*\n(?: {6}.*\n| {4}sudo .*\n)+/m)?.[0].replace(/^ {4}/gm, "").replace(/^old=.*$/m, `old=${copy}`) ?? "false";
  const removed = spawnSync("bash", ["-c", recipe], { cwd: moved, encoding: "utf8" });
  check("the README's recipe removes a moved tree's old stores", removed.status === 0 && oldStores.every((store) => !existsSync(store)), `${recipe} ${removed.stderr}`);
  const gone = asUser("rm", ["-rf", path.join(moved, "build")]);
  check("the user's own rm -rf removes the build", gone.status === 0 && !existsSync(path.join(moved, "build")), gone.stderr);
} catch (error) {
  tally.fail(error);
} finally {
  for (const run of started) {
    if (run.child.exitCode === null && run.child.signalCode === null) {
      run.child.kill("SIGKILL");
    }
  }
  // Whatever the user left running goes, then the user.
  await killUsersProcesses();
  for (const folder of [tree, copy]) {
    for (const launchd of launchdPids(await launchdOf(folder).catch(() => ""))) spawnSync("kill", ["-KILL", launchd]);
    for (const store of await storesOf(folder).catch(() => [])) await rm(store, { recursive: true, force: true });
  }
  spawnSync("userdel", [user]);
  await rm(sudoers, { force: true });
  if (!process.env.QUORVINE_E2E_KEEP) await rm(work, { recursive: true, force: true });
  else console.log(`kept: ${work}`);
  servers.close();
}
tally.finish();
