import { EventHub } from '../dev/event-hub';
import type { VeltraBridge } from '../src/ipc';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

// A bridge whose commands and facility calls are scripted per test, and whose events the test
// emits by hand.
export class FakeBridge extends EventHub implements VeltraBridge {
  readonly calls: { name: string; args: Record<string, unknown> | undefined; argCount: number }[] =
    [];
  private readonly handlers = new Map<string, Handler>();

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  invoke(command: string, ...rest: [Record<string, unknown>?]): Promise<unknown> {
    return this.call(command, rest);
  }

  facility(name: string, operation: string, ...rest: [Record<string, unknown>?]): Promise<unknown> {
    return this.call(`${name}.${operation}`, rest);
  }

  private async call(name: string, rest: [Record<string, unknown>?]): Promise<unknown> {
    this.calls.push({ name, args: rest[0], argCount: rest.length });
    const handler = this.handlers.get(name);
    if (!handler) throw `Command ${name} not found`;
    return handler(rest[0]);
  }
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
