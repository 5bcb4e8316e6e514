// Page script of the Qim example site. It does what the HTML written by Qim
// leaves to the page: loads images from their data-sources, opens and closes
// collapsible lists, fills the line numbers of code blocks, switches between
// the blocks of a code sample, builds the table of contents from the
// headings, and translates the labels marked with data-i18n into the language
// chosen in the header. It also gives a name to what the HTML leaves
// unnamed for assistive technology: read-only form controls, avatar
// pictures, link icons. When everything is in place, <html> gets
// data-qim-ready="true".
(() => {
  "use strict";

  const root = document.documentElement;
  const store = {
    get(key) {
      try { return localStorage.getItem(key); } catch (error) { return null; }
    },
    set(key, value) {
      try { localStorage.setItem(key, value); } catch (error) { /* private mode */ }
    },
  };

  // ---- sources of images -------------------------------------------------

  // data-sources holds a JSON list of addresses, written either as it is or
  // as Base64 of its UTF-8 bytes (the form used when the list has quotes).
  function decodeSources(text) {
    if (!text) return [];
    try {
      let json = text.trim();
      if (!json.startsWith("[")) {
        const bytes = Uint8Array.from(atob(json), (c) => c.charCodeAt(0));
        json = new TextDecoder().decode(bytes);
      }
      const list = JSON.parse(json);
      return Array.isArray(list) ? list.filter((item) => typeof item === "string" && item !== "") : [];
    } catch (error) {
      return [];
    }
  }

  let pendingImages = 0;

  // Tries each source from data-i on; the image keeps its placeholder until
  // one source has loaded, and the box's data-status tells how it ended.
  function loadImage(box, img, sources, first) {
    if (sources.length === 0) {
      box.dataset.status = "empty";
      return;
    }
    pendingImages++;
    box.dataset.status = "loading";
    const attempt = (i) => {
      if (i >= sources.length) {
        box.dataset.status = "error";
        finished();
        return;
      }
      const probe = new Image();
      probe.onload = () => {
        img.src = sources[i];
        box.dataset.i = String(i);
        img.dataset.i = String(i);
        box.dataset.status = "loaded";
        finished();
      };
      probe.onerror = () => attempt(i + 1);
      probe.src = sources[i];
    };
    attempt(Math.max(0, Math.min(first, sources.length - 1)));
  }

  function finished() {
    pendingImages--;
    if (pendingImages === 0) root.dataset.qimImages = "done";
  }

  function loadImages() {
    // Images of Pergal media marks: the placeholder img carries the list.
    for (const img of document.querySelectorAll(".pgl-media.emd-image > img[data-sources]")) {
      const box = img.parentElement;
      if (box.dataset.status !== "unprocessed") continue;
      loadImage(box, img, decodeSources(img.dataset.sources), Number(img.dataset.i) || 0);
    }
    // Images of components (logos, licence badges): the span carries the list.
    for (const box of document.querySelectorAll("span.image[data-sources]")) {
      if (box.dataset.status !== "unloaded") continue;
      let img = box.querySelector(":scope > img");
      if (!img) {
        img = document.createElement("img");
        box.prepend(img);
      }
      if (!img.alt) img.alt = box.getAttribute("alt") || "";
      loadImage(box, img, decodeSources(box.dataset.sources), Number(box.dataset.i) || 0);
    }
    // Video and sound elements load by themselves; videos get their controls.
    for (const box of document.querySelectorAll(".pgl-media[data-status='unprocessed']")) {
      if (box.classList.contains("emd-image")) continue;
      for (const video of box.querySelectorAll("video")) {
        video.controls = true;
        video.preload = "metadata";
      }
      box.dataset.status = "processed";
    }
    if (pendingImages === 0) root.dataset.qimImages = "done";
  }

  // ---- collapsible lists ---------------------------------------------------

  let listCount = 0;

  function setDeployed(list, button, deployed) {
    list.dataset.deployed = deployed ? "true" : "false";
    button.setAttribute("aria-expanded", deployed ? "true" : "false");
    button.textContent = deployed ? "−" : "+";
    button.dataset.i18nTitle = deployed ? "hide" : "show";
    button.title = translate(button.dataset.i18nTitle) || (deployed ? "Hide" : "Show");
  }

  function setupLists() {
    for (const list of document.querySelectorAll(".pgl-list[data-list-unprocessed='true']")) {
      list.dataset.listUnprocessed = "false";
      const item = list.parentElement;
      if (!item || item.tagName !== "LI") continue;
      if (!list.id) list.id = "qim-list-" + ++listCount;
      const button = document.createElement("button");
      button.type = "button";
      button.className = "pgl-toggle";
      button.setAttribute("aria-controls", list.id);
      button.addEventListener("click", () => {
        setDeployed(list, button, list.dataset.deployed !== "true");
      });
      item.prepend(button);
      setDeployed(list, button, list.dataset.deployed === "true");
    }
  }

  // ---- code blocks ---------------------------------------------------------

  function setupCodeBlocks() {
    for (const block of document.querySelectorAll(".pgl-code-block[data-processed='false']")) {
      const items = block.querySelectorAll(":scope > .code > ol.lines > li");
      items.forEach((item, i) => {
        item.textContent = String(i + 1);
      });
      block.dataset.processed = "true";
    }
    // A sample block written with a class of its own keeps only that class,
    // so it is found by its shape: a list of languages, then the panels.
    for (const sample of document.querySelectorAll("div[data-processed='false']:has(> nav.languages + .content)")) {
      sample.classList.add("pgl-code-sample-block");
      const tabs = [...sample.querySelectorAll(":scope > nav.languages > ul > li")];
      const panels = [...sample.querySelectorAll(":scope > .content > .pgl-code-block")];
      const select = (index) => {
        tabs.forEach((tab, i) => {
          tab.dataset.selected = i === index ? "true" : "false";
          tab.setAttribute("aria-selected", i === index ? "true" : "false");
          tab.tabIndex = i === index ? 0 : -1;
        });
        panels.forEach((panel, i) => {
          panel.dataset.selected = i === index ? "true" : "false";
        });
      };
      sample.querySelector(":scope > nav.languages > ul")?.setAttribute("role", "tablist");
      tabs.forEach((tab, i) => {
        tab.setAttribute("role", "tab");
        tab.addEventListener("click", () => select(i));
        tab.addEventListener("keydown", (event) => {
          if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
          const next = (i + (event.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length;
          select(next);
          tabs[next].focus();
        });
      });
      panels.forEach((panel) => panel.setAttribute("role", "tabpanel"));
      select(0);
      sample.dataset.processed = "true";
    }
  }

  // ---- headings: anchors and the table of contents ------------------------

  function setupContents() {
    const toc = document.querySelector("nav.toc");
    const list = toc?.querySelector("ol");
    const headings = document.querySelectorAll("main .pgl-title[id]");
    for (const heading of headings) {
      // A link to the heading's own address: shown on hover and on focus,
      // and named for screen readers (see nameThings).
      const anchor = document.createElement("a");
      anchor.className = "anchor";
      anchor.href = "#" + heading.id;
      anchor.textContent = "#";
      heading.append(anchor);
      const level = Number(heading.tagName.slice(1));
      if (!list || level > 3) continue;
      const entry = document.createElement("li");
      entry.dataset.level = String(level);
      const link = document.createElement("a");
      link.href = "#" + heading.id;
      link.textContent = heading.querySelector(":scope > span")?.textContent ?? heading.textContent;
      entry.append(link);
      list.append(entry);
    }
    if (toc && list && list.children.length >= 2) toc.hidden = false;
    for (const block of document.querySelectorAll(".pgl[data-menu-processed='false']")) {
      block.dataset.menuProcessed = "true";
    }
    // The document's date comes as YYYYMMDD.
    for (const time of document.querySelectorAll("time.version")) {
      const digits = /^(\d{4})(\d{2})(\d{2})$/.exec(time.textContent.trim());
      if (!digits) continue;
      time.dateTime = `${digits[1]}-${digits[2]}-${digits[3]}`;
      time.textContent = time.dateTime;
    }
    // Colour samples: the swatch shows the colour its data-sample names.
    for (const swatch of document.querySelectorAll(".pgl-color-sample [data-sample]")) {
      swatch.style.backgroundColor = swatch.dataset.sample;
    }
    for (const avatar of document.querySelectorAll("[data-avatar]")) {
      avatar.dataset.initial = avatar.dataset.avatar.charAt(0);
    }
    const here = location.pathname.replace(/index\.(w\.)?md$/, "");
    for (const link of document.querySelectorAll(".main-menu a[href]")) {
      const target = new URL(link.href, location.href);
      if (target.origin === location.origin && target.pathname === here) {
        link.setAttribute("aria-current", "page");
      }
    }
  }

  // ---- names for assistive technology --------------------------------------

  const controlKinds = {checkbox: "control_checkbox", radio_button: "control_radio_button", tick: "control_tick"};

  // Called again whenever the language changes: every name is translated.
  function nameThings() {
    const say = (key, english) => translate(key) || english;
    for (const anchor of document.querySelectorAll(".pgl-title > a.anchor")) {
      const title = anchor.parentElement.querySelector(":scope > span")?.textContent ?? "";
      anchor.setAttribute("aria-label", `${say("section_link", "Link to this section")}: ${title}`);
    }
    // Check boxes, radio buttons and ticks only show a state: they get the
    // name of their kind and leave the tab order, since they do nothing.
    for (const input of document.querySelectorAll("label.pgl-icon > input")) {
      const kind = input.parentElement.querySelector(":scope > [data-icon]")?.dataset.icon;
      const key = controlKinds[kind] || "control_checkbox";
      input.setAttribute("aria-label", say(key, "Read-only check box"));
      input.tabIndex = -1;
    }
    // An avatar is named after its person; a picture of a media mark written
    // without a title is decoration.
    for (const img of document.querySelectorAll(".pgl-avatars > li[title] > a > .pgl-media > img")) {
      img.alt = img.closest("li").title;
    }
    for (const img of document.querySelectorAll(".pgl-media.emd-image > img:not([alt])")) {
      img.alt = "";
    }
    // A link that shows only a site's icon is named after the site.
    for (const link of document.querySelectorAll("a.pgl-favicon[href]")) {
      let host = link.getAttribute("href");
      try {
        host = new URL(link.href).host;
      } catch (error) {
        // An address that cannot be read keeps its text as the name.
      }
      link.setAttribute("aria-label", host);
    }
  }

  // ---- translations ---------------------------------------------------------

  const sentences = {};
  let language = "english";

  function translate(key) {
    const own = sentences[language]?.[key];
    const fallback = sentences.english?.[key];
    const found = own ?? fallback;
    if (typeof found === "string") return found;
    if (Array.isArray(found) && found.every((part) => typeof part === "string")) return found.join("");
    return null;
  }

  // Values of data-i18n-variables fill the {name} placeholders of a sentence.
  // A value that is the English sentence of its own name (" All rights
  // reserved." under all_rights_reserved) is translated as well.
  function fillVariables(text, encoded, translateValues = true) {
    let variables = {};
    try {
      let json = encoded.trim();
      if (!json.startsWith("{")) {
        json = new TextDecoder().decode(Uint8Array.from(atob(json), (c) => c.charCodeAt(0)));
      }
      variables = JSON.parse(json) || {};
    } catch (error) {
      return text;
    }
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
      if (!(name in variables)) return whole;
      let value = String(variables[name]);
      const english = sentences.english?.[name];
      if (translateValues && typeof english === "string" && english !== "" && value.trim() === english) {
        value = value.replace(english, translate(name));
      }
      return value;
    });
  }

  function applyLanguage() {
    for (const element of document.querySelectorAll("[data-i18n]")) {
      const key = element.dataset.i18n;
      const variables = element.dataset.i18nVariables;
      const fill = (sentence, own = true) => (variables ? fillVariables(sentence, variables, own) : sentence);
      let text = translate(key);
      if (text === null) continue;
      text = fill(text);
      if (element.hasAttribute("title")) element.title = text;
      if (element.dataset.i18nWithout === "true" || element.children.length > 0) continue;
      // Only a label is replaced: text that is the key itself or its English
      // sentence. Values that merely carry a key (a default value) stay.
      if (element.dataset.i18nLabel === undefined) {
        const shown = element.textContent.trim();
        const english = typeof sentences.english?.[key] === "string" ? fill(sentences.english[key], false) : null;
        element.dataset.i18nLabel = shown === key || shown === english ? "true" : "false";
      }
      if (element.dataset.i18nLabel === "true") element.textContent = text;
    }
    for (const button of document.querySelectorAll(".pgl-toggle")) {
      button.title = translate(button.dataset.i18nTitle) || button.title;
    }
    nameThings();
    const code = translate("language_code");
    if (code) root.lang = code;
    for (const block of document.querySelectorAll(".pgl[data-dictionary-processed='false']")) {
      block.dataset.dictionaryProcessed = "true";
    }
  }

  async function setupLanguages() {
    let addresses = [];
    try {
      addresses = JSON.parse(root.dataset.dictionaries || "[]");
    } catch (error) {
      addresses = [];
    }
    for (const address of Array.isArray(addresses) ? addresses : []) {
      try {
        const response = await fetch(address);
        if (!response.ok) continue;
        const document = await response.json();
        for (const [name, entries] of Object.entries(document)) {
          if (!entries || typeof entries !== "object" || Array.isArray(entries)) continue;
          sentences[name] = Object.assign(sentences[name] || {}, entries);
        }
      } catch (error) {
        // A dictionary that cannot be read leaves the page in its own language.
      }
    }
    const chooser = document.getElementById("qim-language");
    const names = Object.keys(sentences);
    if (chooser && names.length > 0) {
      chooser.replaceChildren(...names.map((name) => {
        const option = document.createElement("option");
        option.value = name;
        option.textContent = sentences[name].language_name || name;
        return option;
      }));
    }
    const wanted = store.get("qim-language") ||
      names.find((name) => navigator.language.startsWith(sentences[name].language_code || "-")) ||
      "english";
    language = names.includes(wanted) ? wanted : "english";
    if (chooser) {
      chooser.value = language;
      chooser.addEventListener("change", () => {
        language = chooser.value;
        store.set("qim-language", language);
        applyLanguage();
      });
    }
    applyLanguage();
  }

  // ---- theme ----------------------------------------------------------------

  function setupTheme() {
    const chooser = document.getElementById("qim-theme");
    const apply = (theme) => {
      if (theme === "light" || theme === "dark") root.dataset.theme = theme;
      else delete root.dataset.theme;
    };
    const saved = store.get("qim-theme") || "auto";
    apply(saved);
    if (!chooser) return;
    chooser.value = saved;
    chooser.addEventListener("change", () => {
      store.set("qim-theme", chooser.value);
      apply(chooser.value);
    });
  }

  // Gives the browser its turn between two pieces of work, so that a long
  // page never blocks input for the whole set-up at once.
  function yieldToBrowser() {
    if (window.scheduler && typeof window.scheduler.yield === "function") return window.scheduler.yield();
    return new Promise((resolve) => setTimeout(resolve, 0));
  }

  async function start() {
    setupTheme();
    for (const step of [setupCodeBlocks, setupLists, setupContents, nameThings, loadImages]) {
      await yieldToBrowser();
      step();
    }
    await setupLanguages();
    root.dataset.qimReady = "true";
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
