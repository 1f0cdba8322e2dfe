// The host monitor bar of an SSH tab: server, CPU with its sparkline,
// memory with a meter, network rates, uptime, account and disks.
import { onLanguageChange, translator } from "../core/i18n.js";
import { barTexts, level, pushHistory, sparkline, type ServerStats } from "../core/monitor-format.js";
import { el, icon } from "../dom.js";
import type { IconName } from "../icons.js";
import { SESSION_TEXTS } from "../texts/session.js";

const t = translator(SESSION_TEXTS);
const SVG = "http://www.w3.org/2000/svg";

function item(name: IconName, kind: string): { node: HTMLElement; text: HTMLElement } {
  const node = el("span", "mon");
  node.dataset.kind = kind;
  const text = el("span", "mon-text");
  node.append(icon(name), text);
  return { node, text };
}

export class MonitorBar {
  readonly element = el("div", "monitor-bar");
  readonly #host = item("server", "host");
  readonly #cpu = item("cpu", "cpu");
  readonly #ram = item("ram", "ram");
  readonly #up = item("upload", "up");
  readonly #down = item("download", "down");
  readonly #uptime = item("clock", "uptime");
  readonly #user = item("account", "user");
  readonly #disks = el("span", "mon-disks");
  readonly #line = document.createElementNS(SVG, "polyline");
  readonly #area = document.createElementNS(SVG, "polygon");
  readonly #meter = el("span", "meter");
  readonly #meterBar = el("span", "meter-bar");
  #history: number[] = [];
  #sample: ServerStats | null = null;
  /** A sample (or a language) came while the bar was out of sight: drawn when it is shown. */
  #behind = false;
  readonly #unlanguage: () => void;

  /**
   * `visible` tells whether the tab is in view: a hidden tab's bar keeps its
   * samples and draws the last one when shown, so thirty tabs in the
   * background cost nothing between two samples but the history.
   */
  constructor(
    private readonly user: () => string,
    private readonly visible: () => boolean = () => true,
  ) {
    this.element.hidden = true;
    const spark = document.createElementNS(SVG, "svg");
    spark.setAttribute("class", "spark");
    spark.setAttribute("viewBox", "0 0 100 20");
    spark.setAttribute("preserveAspectRatio", "none");
    spark.setAttribute("aria-hidden", "true");
    this.#area.setAttribute("class", "spark-area");
    this.#line.setAttribute("class", "spark-line");
    spark.append(this.#area, this.#line);
    this.#cpu.node.insertBefore(spark, this.#cpu.text);
    this.#meter.append(this.#meterBar);
    this.#ram.node.append(this.#meter);
    this.element.append(
      this.#host.node, this.#cpu.node, this.#ram.node, this.#up.node, this.#down.node, this.#uptime.node, this.#user.node, this.#disks,
    );
    this.#unlanguage = onLanguageChange(() => this.#draw());
  }

  /** A new sample: the bar shows and the CPU history grows. */
  update(sample: ServerStats): void {
    this.#sample = sample;
    this.#history = pushHistory(this.#history, sample.cpuPercent);
    this.#draw();
  }

  /** The tab came into view: what came meanwhile is drawn. */
  shown(): void {
    if (this.#behind) this.#draw();
  }

  #draw(): void {
    if (!this.#sample) return;
    this.#behind = !this.visible();
    if (this.#behind) return;
    this.element.hidden = false;
    this.#render();
  }

  dispose(): void {
    this.#unlanguage();
    this.element.remove();
  }

  #render(): void {
    const s = this.#sample;
    if (!s) return;
    const texts = barTexts(s, this.#history, this.user(), t);
    this.#host.text.textContent = s.hostname;
    this.#host.node.title = t("mon.hostTip");

    this.#cpu.text.textContent = texts.cpu;
    this.#cpu.node.dataset.level = level(s.cpuPercent ?? 0);
    const points = sparkline(this.#history);
    this.#line.setAttribute("points", points.line);
    this.#area.setAttribute("points", points.area);
    this.#cpu.node.title = texts.cpuTip;

    this.#ram.text.textContent = texts.ram;
    this.#ram.node.title = t("mon.ramTip");
    this.#meter.dataset.level = level(texts.ramPct);
    this.#meter.title = texts.ramUsedTip;
    this.#meterBar.style.width = `${Math.min(100, texts.ramPct)}%`;

    this.#up.text.textContent = texts.up;
    this.#up.node.title = t("mon.upTip");
    this.#down.text.textContent = texts.down;
    this.#down.node.title = t("mon.downTip");
    this.#uptime.text.textContent = texts.uptime;
    this.#uptime.node.title = t("mon.uptimeTip");
    this.#user.text.textContent = texts.account;
    this.#user.node.title = t("mon.usersTip");

    this.#disks.replaceChildren(
      ...texts.disks.map((disk) => {
        const d = item("disk", "disk");
        d.text.textContent = disk.text;
        d.node.dataset.level = level(disk.pct);
        d.node.title = disk.tip;
        return d.node;
      }),
    );
  }
}
