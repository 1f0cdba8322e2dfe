// Lifetimes of views: everything a view starts (listeners, timers, channels,
// subscriptions) is registered here and ended by one dispose.

export type Teardown = () => void;

export class Disposable {
  #teardowns: Teardown[] = [];
  #disposed = false;

  get disposed(): boolean {
    return this.#disposed;
  }

  /** Registers a teardown; one registered after dispose runs at once. */
  protected register(teardown: Teardown): Teardown {
    if (this.#disposed) teardown();
    else this.#teardowns.push(teardown);
    return teardown;
  }

  protected listen<K extends keyof HTMLElementEventMap>(
    target: HTMLElement | Document | Window,
    type: K | string,
    handler: (event: HTMLElementEventMap[K]) => void,
    options?: AddEventListenerOptions,
  ): void {
    const listener = handler as EventListener;
    target.addEventListener(type, listener, options);
    this.register(() => target.removeEventListener(type, listener, options));
  }

  protected timeout(fn: () => void, ms: number): void {
    const id = setTimeout(fn, ms);
    this.register(() => clearTimeout(id));
  }

  protected interval(fn: () => void, ms: number): void {
    const id = setInterval(fn, ms);
    this.register(() => clearInterval(id));
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    const list = this.#teardowns.reverse();
    this.#teardowns = [];
    for (const teardown of list) {
      try {
        teardown();
      } catch {
        // One failing teardown must not keep the others from running.
      }
    }
  }
}
