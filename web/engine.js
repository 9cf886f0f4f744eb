// The page's handle on the engine's worker. Stop asks the worker to drop
// its run; a worker that does not answer in time is terminated and a fresh
// one started, so Stop always works.
const STOP_GRACE_MS = 400;

export class EngineWorker {
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.accepting = true;
    this.spawn();
  }

  spawn() {
    this.worker = new Worker(this.url);
    this.ready = new Promise((resolve) => {
      this.resolveReady = resolve;
    });
    this.worker.onmessage = (event) => this.receive(event.data);
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.restart();
      this.handlers.crashed(event.message || 'worker error');
    };
  }

  restart() {
    this.worker.terminate();
    this.spawn();
    // The page's check of the editor's text may have been lost with it.
    if (this.lastCheck) this.worker.postMessage(this.lastCheck);
  }

  receive(message) {
    switch (message.op) {
      case 'ready':
        this.resolveReady();
        break;
      case 'checked':
        this.handlers.checked(message);
        break;
      case 'update':
        if (this.accepting) this.handlers.update(message);
        break;
      case 'stopped':
        if (this.stopping) this.stopping(false);
        break;
      case 'crashed':
        this.restart();
        this.handlers.crashed(message.message);
        break;
      case 'failed':
        // The module cannot start here (no WebAssembly?): a new worker
        // would fail the same way.
        this.handlers.failed(message.message);
        break;
      default:
        break;
    }
  }

  post(message) {
    if (message.op === 'load') this.accepting = true;
    if (message.op === 'check') this.lastCheck = message;
    if (message.op === 'speed') this.lastSpeed = message;
    this.worker.postMessage(message);
  }

  // Resolves to true when the worker had to be replaced.
  stop() {
    this.accepting = false;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.stopping = null;
        this.restart();
        if (this.lastSpeed) this.worker.postMessage(this.lastSpeed);
        resolve(true);
      }, STOP_GRACE_MS);
      this.stopping = (hard) => {
        clearTimeout(timer);
        this.stopping = null;
        resolve(hard);
      };
      this.worker.postMessage({ op: 'stop' });
    });
  }
}
