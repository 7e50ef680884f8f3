// The keyed renderer: new HTML is parsed into a template and the existing children are brought in
// line with it, so that focus, selection and open <details> survive a re-render.

// What the localisation shows in place of a source text: a re-render that brings the same source
// again keeps what is shown, rather than writing the source back for it to be translated again.
export interface ShownTranslations {
  showsText(node: Text, source: string): boolean;
  showsAttribute(element: Element, name: string, source: string): boolean;
}

let shown: ShownTranslations | null = null;

export function keepTranslations(keeper: ShownTranslations | null): void {
  shown = keeper;
}

function keyOf(node: Node): string | null {
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const element = node as Element;
  return element.getAttribute("data-render-key") ?? (element.id || null);
}

function sameKind(a: Node, b: Node): boolean {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
}

function syncAttributes(target: Element, source: Element): void {
  for (const { name } of [...target.attributes]) {
    if (!source.hasAttribute(name)) target.removeAttribute(name);
  }
  for (const { name, value } of [...source.attributes]) {
    if (target.getAttribute(name) !== value && !shown?.showsAttribute(target, name, value)) target.setAttribute(name, value);
  }
  // Form state lives in properties, not only in attributes.
  if (target instanceof HTMLInputElement && source instanceof HTMLInputElement) {
    if (target.type === "checkbox" || target.type === "radio") target.checked = source.checked;
    else if (target !== target.ownerDocument.activeElement && target.value !== source.value) target.value = source.value;
  }
}

function morphNode(target: Node, source: Node): void {
  if (target.nodeType === Node.ELEMENT_NODE) {
    syncAttributes(target as Element, source as Element);
    morphChildren(target as Element | DocumentFragment, source as Element | DocumentFragment);
  } else if (target.nodeValue !== source.nodeValue) {
    if (target instanceof Text && shown?.showsText(target, source.nodeValue ?? "")) return;
    target.nodeValue = source.nodeValue;
  }
}

export function morphChildren(target: ParentNode & Node, source: ParentNode & Node): void {
  const oldChildren = [...target.childNodes];
  const keyed = new Map<string, Node>();
  for (const child of oldChildren) {
    const key = keyOf(child);
    if (key !== null) keyed.set(key, child);
  }
  const used = new Set<Node>();
  const unkeyed = oldChildren.filter((child) => keyOf(child) === null);
  let position = 0;
  const plan: [Node, Node | undefined][] = [];
  for (const incoming of [...source.childNodes]) {
    const key = keyOf(incoming);
    let match: Node | undefined;
    if (key !== null) {
      const candidate = keyed.get(key);
      if (candidate && sameKind(candidate, incoming) && !used.has(candidate)) match = candidate;
    } else {
      const candidate = unkeyed[position];
      if (candidate && sameKind(candidate, incoming)) {
        match = candidate;
        position++;
      }
    }
    if (match) used.add(match);
    plan.push([incoming, match]);
  }
  // Unmatched old nodes go first, so that kept nodes rarely move (a moved node loses focus).
  for (const child of oldChildren) {
    if (!used.has(child)) target.removeChild(child);
  }
  for (const [incoming, match] of plan) if (match) morphNode(match, incoming);
  // Kept nodes already in order stay where they are; only the others are moved or inserted,
  // from the end, each right before the node that follows it.
  const stay = stableSet(plan.map(([, match]) => (match ? oldChildren.indexOf(match as ChildNode) : -1)));
  let anchor: Node | null = null;
  for (let i = plan.length - 1; i >= 0; i--) {
    const [incoming, match] = plan[i]!;
    const node = match ?? incoming.cloneNode(true);
    if (!stay.has(i) || node.parentNode !== target) target.insertBefore(node, anchor);
    anchor = node;
  }
}

// Positions (in the new order) of the longest run of kept nodes whose old order is increasing.
function stableSet(oldIndexes: number[]): Set<number> {
  const tails: number[] = [];
  const previous = new Array<number>(oldIndexes.length).fill(-1);
  oldIndexes.forEach((value, i) => {
    if (value < 0) return;
    let low = 0;
    let high = tails.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (oldIndexes[tails[mid]!]! < value) low = mid + 1;
      else high = mid;
    }
    if (low > 0) previous[i] = tails[low - 1]!;
    tails[low] = i;
  });
  const stay = new Set<number>();
  for (let i = tails.length ? tails[tails.length - 1]! : -1; i >= 0; i = previous[i]!) stay.add(i);
  return stay;
}

// Replaces a region's content with the given HTML, keeping what can be kept.
export function render(region: Element, markup: string): void {
  const doc = region.ownerDocument;
  const template = doc.createElement("template");
  template.innerHTML = markup;
  const focused = doc.activeElement;
  const inside = focused instanceof HTMLElement && focused !== region && region.contains(focused);
  const selection: [number | null, number | null] | null =
    inside && focused instanceof HTMLInputElement ? [focused.selectionStart, focused.selectionEnd] : null;
  morphChildren(region, template.content);
  // A kept element that had to move lost the focus on the way: give it back.
  if (inside && focused.isConnected && doc.activeElement !== focused) {
    focused.focus();
    if (selection && selection[0] !== null) (focused as HTMLInputElement).setSelectionRange(selection[0], selection[1]);
  }
}
