// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { html } from "../src/escape";
import { render } from "../src/morph";

function list(keys: string[]): string {
  return keys.map((key) => html`<li data-render-key="${key}"><button>${key}</button></li>`).join("");
}

describe("keyed renderer", () => {
  it("keeps the focused element whose key stays, while the list around it changes", () => {
    const region = document.createElement("ul");
    document.body.append(region);
    render(region, list(["a", "b", "c"]));
    const b = region.querySelector<HTMLButtonElement>('[data-render-key="b"] button')!;
    b.focus();
    render(region, list(["x", "b", "a"]));
    expect(region.querySelector('[data-render-key="b"] button')).toBe(b);
    expect(document.activeElement).toBe(b);
    expect([...region.children].map((li) => li.getAttribute("data-render-key"))).toEqual(["x", "b", "a"]);
  });

  it.each([
    [["a", "b", "c", "d"], ["d", "c", "b", "a"]],
    [["a", "b", "c", "d"], ["b", "d", "a", "c"]],
    [["a", "b", "c"], ["c", "n", "a", "m"]],
    [["a", "b"], []],
  ])("reorders %j into %j keeping every kept element", (before, after) => {
    const region = document.createElement("ul");
    render(region, list(before));
    const old = new Map([...region.children].map((li) => [li.getAttribute("data-render-key"), li]));
    render(region, list(after));
    expect([...region.children].map((li) => li.getAttribute("data-render-key"))).toEqual(after);
    for (const li of region.children) {
      const key = li.getAttribute("data-render-key");
      if (old.has(key)) expect(li).toBe(old.get(key));
    }
  });

  it("matches unkeyed nodes by position and kind, replaces the rest and syncs attributes", () => {
    const region = document.createElement("div");
    render(region, `<p class="old">one</p><span>two</span><details id="more" open><summary>s</summary></details>`);
    const p = region.querySelector("p")!;
    const details = region.querySelector("details")!;
    render(region, `<p class="new">uno</p><em>dos</em><details id="more" open><summary>s</summary></details>`);
    expect(region.querySelector("p")).toBe(p);
    expect(p.className).toBe("new");
    expect(p.textContent).toBe("uno");
    expect(region.querySelector("span")).toBeNull();
    expect(region.querySelector("em")!.textContent).toBe("dos");
    expect(region.querySelector("details")).toBe(details);
  });

  it("removes attributes the new markup no longer has", () => {
    const region = document.createElement("div");
    render(region, `<button id="go" disabled aria-busy="true">go</button>`);
    render(region, `<button id="go">go</button>`);
    const button = region.querySelector("button")!;
    expect(button.hasAttribute("disabled")).toBe(false);
    expect(button.hasAttribute("aria-busy")).toBe(false);
  });
});

describe("escaping", () => {
  const hostile = [
    `<img src=x onerror="window.hit=1">`,
    `"><script>window.hit=1</script>`,
    `' onmouseover='window.hit=1`,
    "节点 & <b>粗</b> `x`",
  ];

  it.each(hostile)("shows %s as text, in content and in attributes", (name) => {
    const region = document.createElement("div");
    render(region, html`<p data-render-key="n" title="${name}">${name}</p>`.html);
    const p = region.querySelector("p")!;
    expect(p.textContent).toBe(name);
    expect(p.getAttribute("title")).toBe(name);
    expect(p.children).toHaveLength(0);
    expect(region.querySelectorAll("img, script, b")).toHaveLength(0);
    expect([...p.attributes].map((attribute) => attribute.name).sort()).toEqual(["data-render-key", "title"]);
  });
});
