// Keeps every Chinese text on screen shown in the active language: registrations of what is shown
// (text sources, keyed texts, computed texts, attribute sources), the markup conventions, and a
// MutationObserver that picks up whatever the views render.

import { hasHan, Translator, type Arguments } from "./translator";
import { DEFAULT_LOCALE, languageById, type Locale } from "./registry";
import { keepTranslations, type ShownTranslations } from "../morph";

interface TextSource {
  source: string;
  key?: string;
  rendered: string;
}

interface Keyed {
  key: string;
  fallback: string;
  args?: Arguments | (() => Arguments);
}

interface AttributeSource {
  source: string;
  key?: string;
}

const ATTRIBUTES: Record<string, string> = {
  "data-i18n-title": "title",
  "data-i18n-aria-label": "aria-label",
  "data-i18n-aria-description": "aria-description",
  "data-i18n-placeholder": "placeholder",
  "data-i18n-alt": "alt",
};

const COMMENT_PREFIX = "i18n:";

function keyOrNone(key: string | null | undefined): string | undefined {
  return key ? key : undefined;
}

export class Localizer implements ShownTranslations {
  private readonly texts = new Map<Text, TextSource>();
  private readonly keyed = new Map<Element, Keyed>();
  private readonly computed = new Map<Element, () => string>();
  private readonly attributes = new Map<Element, Map<string, AttributeSource>>();
  private readonly scannedAttributes = new WeakSet<Element>();
  private observer: MutationObserver | null = null;
  locale: Locale = { ...DEFAULT_LOCALE };
  // Whether the active locale is the application's (its language read answered), rather than the
  // browser's or the default.
  fromApplication = false;
  // How many locales were made active: none means the default still stands.
  activations = 0;

  constructor(
    readonly translator: Translator,
    private readonly doc: Document = document,
  ) {}

  translate(text: string, key?: string): string {
    return this.translator.translate(text, key);
  }

  // Shows a text in an element; a Chinese text is kept as a source and shown translated.
  setText(element: Element, text: string): void {
    this.keyed.delete(element);
    this.computed.delete(element);
    if (!/[\u3400-\u9fff]/.test(text)) {
      for (const child of element.childNodes) if (child instanceof Text) this.texts.delete(child);
      element.textContent = text;
      return;
    }
    const node = this.doc.createTextNode("");
    element.replaceChildren(node);
    this.registerText(node, text);
  }

  setKeyed(element: Element, key: string, fallback: string, args?: Keyed["args"]): void {
    this.computed.delete(element);
    this.keyed.set(element, { key, fallback, args });
    this.renderKeyed(element);
  }

  setComputed(element: Element, produce: () => string): void {
    this.keyed.delete(element);
    this.computed.set(element, produce);
    element.textContent = produce();
  }

  setAttribute(element: Element, attribute: string, source: string, key?: string): void {
    let sources = this.attributes.get(element);
    if (!sources) this.attributes.set(element, (sources = new Map()));
    sources.set(attribute, { source, key });
    element.setAttribute(attribute, this.translate(source, key));
  }

  // Makes a locale active: the html element takes its language and direction and every
  // registration is shown again.
  setLocale(locale: Locale): void {
    const language = languageById(locale.language);
    if (!language) throw new Error("Invalid application locale");
    // The same language again (the one the page was served in, confirmed by the application):
    // every registration already shows it.
    const same = this.activations > 0 && this.translator.active === language.id && this.locale.formatLocale === locale.formatLocale;
    if (!same) this.translator.setActive(language.id, locale.formatLocale);
    this.activations += 1;
    this.locale = { ...locale };
    if (same) return;
    const html = this.doc.documentElement;
    html.lang = language.id;
    html.dir = language.direction;
    this.prune();
    this.renderAll();
  }

  bind(root: Element): void {
    keepTranslations(this);
    this.scan(root);
    this.observer = new MutationObserver((records) => this.observe(records));
    this.observer.observe(root, {
      childList: true,
      characterData: true,
      subtree: true,
      attributeFilter: Object.values(ATTRIBUTES),
    });
  }

  disconnect(): void {
    keepTranslations(null);
    this.observer?.disconnect();
    this.observer = null;
  }

  // Applies pending observations now (the observer otherwise runs on the next microtask).
  flush(): void {
    if (this.observer) this.observe(this.observer.takeRecords());
  }

  private registerText(node: Text, source: string, key?: string): void {
    const rendered = this.translate(source, key);
    this.texts.set(node, { source, key, rendered });
    if (node.nodeValue !== rendered) node.nodeValue = rendered;
  }

  private renderKeyed(element: Element): void {
    const entry = this.keyed.get(element)!;
    const args = typeof entry.args === "function" ? entry.args() : entry.args;
    element.textContent = this.translator.formatByKey(entry.key, args) ?? entry.fallback;
  }

  private renderAll(): void {
    for (const [node, entry] of this.texts) this.registerText(node, entry.source, entry.key);
    for (const element of this.keyed.keys()) this.renderKeyed(element);
    for (const [element, produce] of this.computed) element.textContent = produce();
    for (const [element, sources] of this.attributes) {
      for (const [attribute, { source, key }] of sources) {
        element.setAttribute(attribute, this.translate(source, key));
      }
    }
  }

  private prune(): void {
    const gone = (node: Node) => !node.isConnected;
    for (const node of this.texts.keys()) if (gone(node)) this.texts.delete(node);
    for (const element of this.keyed.keys()) if (gone(element)) this.keyed.delete(element);
    for (const element of this.computed.keys()) if (gone(element)) this.computed.delete(element);
    for (const element of this.attributes.keys()) if (gone(element)) this.attributes.delete(element);
  }

  // Whether the node already shows the translation of this source, registered as it would be now.
  showsText(node: Text, source: string): boolean {
    const entry = this.texts.get(node);
    if (!entry || entry.source !== source || node.nodeValue !== entry.rendered) return false;
    const how = this.howTranslated(node);
    return how !== null && how.key === entry.key;
  }

  showsAttribute(element: Element, attribute: string, source: string): boolean {
    const entry = this.attributes.get(element)?.get(attribute);
    const marker = Object.keys(ATTRIBUTES).find((name) => ATTRIBUTES[name] === attribute);
    if (!entry || !marker || !element.hasAttribute(marker) || entry.source !== source) return false;
    return entry.key === keyOrNone(element.getAttribute(marker)) && element.getAttribute(attribute) === this.translate(source, entry.key);
  }

  // How a text node is translated, from the comment before it or its parent; null when it is not.
  private howTranslated(node: Text): { key?: string; live?: Element } | null {
    const before = node.previousSibling;
    if (before instanceof Comment && before.data.startsWith(COMMENT_PREFIX)) return { key: keyOrNone(before.data.slice(COMMENT_PREFIX.length)) };
    const parent = node.parentElement;
    const key = parent?.getAttribute("data-i18n-text");
    if (parent && key !== null && key !== undefined && parent.childNodes.length === 1) return { key: keyOrNone(key) };
    if (parent?.hasAttribute("data-i18n-live")) return { live: parent };
    return null;
  }

  // A text node changed or was added: the comment before it, or a live parent, says how.
  private textChanged(node: Text): void {
    const entry = this.texts.get(node);
    if (entry && node.nodeValue === entry.rendered) return;
    const how = this.howTranslated(node);
    if (how?.live) this.live(how.live);
    else if (how) this.registerText(node, node.nodeValue ?? "", how.key);
    else if (entry) this.texts.delete(node);
  }

  // A re-render put the source text back into a translated attribute.
  private attributeChanged(element: Element, attribute: string): void {
    const marker = Object.keys(ATTRIBUTES).find((name) => ATTRIBUTES[name] === attribute)!;
    const value = element.getAttribute(attribute);
    if (!element.hasAttribute(marker) || value === null) return;
    const entry = this.attributes.get(element)?.get(attribute);
    if (entry && value === this.translate(entry.source, entry.key)) return;
    this.setAttribute(element, attribute, value, keyOrNone(element.getAttribute(marker)));
  }

  // A live element's text, translated again whenever it is not what was last shown: a view that
  // renders its Chinese source again after a change of language gets it translated too.
  private live(element: Element): void {
    const node = [...element.childNodes].find((child): child is Text => child instanceof Text);
    if (!node || element.childNodes.length !== 1) return;
    const entry = this.texts.get(node);
    if (entry && node.nodeValue === entry.rendered) return;
    this.registerText(node, node.nodeValue ?? "");
  }


  private scanElement(element: Element): void {
    if (element.hasAttribute("data-i18n-live")) this.live(element);
    if (element.hasAttribute("data-i18n-text") && element.children.length === 0) {
      const node = element.firstChild;
      const registered = node instanceof Text && this.texts.has(node);
      if (!registered) {
        const text = element.textContent ?? "";
        const fresh = this.doc.createTextNode("");
        element.replaceChildren(fresh);
        this.registerText(fresh, text, keyOrNone(element.getAttribute("data-i18n-text")));
      }
    }
    if (!this.scannedAttributes.has(element)) {
      for (const [marker, attribute] of Object.entries(ATTRIBUTES)) {
        if (element.hasAttribute(marker) && element.hasAttribute(attribute)) {
          this.setAttribute(element, attribute, element.getAttribute(attribute) ?? "", keyOrNone(element.getAttribute(marker)));
        }
      }
      this.scannedAttributes.add(element);
    }
  }

  private scan(root: Node): void {
    if (root instanceof Element) this.scanElement(root);
    if (root instanceof Text) {
      this.textChanged(root);
      return;
    }
    const walker = this.doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_COMMENT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node instanceof Element) this.scanElement(node);
      else if (node instanceof Comment && node.data.startsWith(COMMENT_PREFIX) && node.nextSibling instanceof Text) {
        const text = node.nextSibling;
        const entry = this.texts.get(text);
        if (!entry || text.nodeValue !== entry.rendered) {
          this.registerText(text, text.nodeValue ?? "", keyOrNone(node.data.slice(COMMENT_PREFIX.length)));
        }
      }
    }
  }

  private observe(records: MutationRecord[]): void {
    let removed = false;
    for (const record of records) {
      if (record.type === "attributes") {
        if (record.target instanceof Element) this.attributeChanged(record.target, record.attributeName!);
        continue;
      }
      if (record.type === "characterData") {
        if (record.target instanceof Text && record.target.isConnected) this.textChanged(record.target);
        continue;
      }
      if (record.removedNodes.length) removed = true;
      if (record.target instanceof Element && record.target.hasAttribute("data-i18n-live")) this.live(record.target);
      for (const node of record.addedNodes) if (node.isConnected) this.scan(node);
    }
    if (removed) this.prune();
  }
}

export { hasHan };
