// Types of agent-client.js: a client for orvan-agent's HTTP API.

/** A job as every answer of the agent shows it. */
export interface Job {
  id: number;
  printer: string;
  state: 'queued' | 'held' | 'sending' | 'printed' | 'failed' | 'canceled' | 'expired';
  /** Why it is held or queued again: paper-end, cover-open, offline, blocked, a connection error... */
  reason: string;
  attempts: number;
  bytes: number;
  created: string;
  updated: string;
  sent_once: boolean;
  idempotency_key: string | null;
  via?: string;
  expires?: string | null;
  [more: string]: unknown;
}

export interface PrinterStatus {
  hex: string | null;
  flags: string[];
  online: boolean;
  last_answer: string | null;
}

export interface Printer {
  name: string;
  address: string;
  online: boolean;
  last_answer: string | null;
  status: PrinterStatus;
  state: 'ready' | 'printing' | 'held' | 'offline' | string;
  reason: string;
  queued: number;
  status_of?: string;
  status_source?: string | null;
  [more: string]: unknown;
}

/** One element of a receipt document (docs/receipt-format.md). */
export type ReceiptElement = { [key: string]: unknown };

export interface Receipt {
  paper?: number;
  encoding?: string;
  elements: ReceiptElement[];
  [more: string]: unknown;
}

/** Raw bytes, sent as they are; a string is sent as its UTF-8 bytes. */
export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView | Blob | string;

/** Where Local Network Access says the agent is: "local" for the shop's LAN, "loopback" for this machine. */
export type TargetAddressSpace = 'local' | 'loopback';

export interface ClientOptions {
  /** The agent's address; http://127.0.0.1:8631 when left out. */
  url?: string;
  /** The agent's token (--token-file), sent as Authorization: Bearer. */
  token?: string;
  /** Given to every fetch: lets an HTTPS page reach an HTTP agent on the LAN. */
  targetAddressSpace?: TargetAddressSpace;
  /** How long print() tries before AgentUnreachable, in ms; 30000. */
  timeout?: number;
  /** The longest wait for one answer, in ms; 10000. */
  requestTimeout?: number;
  /** A fetch of one's own (tests, a proxy); the global one when left out. */
  fetch?: typeof fetch;
}

export type PrintTarget = string | { printer: string } | { station: string };

export interface PrintOptions {
  /** The Idempotency-Key; a new one when left out. Every retry reuses it. */
  key?: string;
  signal?: AbortSignal;
  /** Overrides the client's timeout for this print. */
  timeout?: number;
  /** A string target is a station (true), a printer (false), or either (left out: the printer first). */
  station?: boolean;
}

export interface WaitOptions {
  /** In ms; 60000. */
  timeout?: number;
  signal?: AbortSignal;
  /** false: poll instead of reading the event stream. */
  events?: boolean;
}

export interface CallOptions {
  signal?: AbortSignal;
}

export type PermissionState = 'granted' | 'prompt' | 'denied' | 'not-needed';

export class AgentClient {
  constructor(options?: ClientOptions);
  readonly url: string;
  readonly token: string | undefined;
  readonly targetAddressSpace: TargetAddressSpace | undefined;
  readonly timeout: number;
  readonly requestTimeout: number;

  print(target: PrintTarget, receiptOrBytes: Receipt | Bytes, options?: PrintOptions): Promise<Job>;
  waitFor(job: Job | number | string, state?: 'printed' | 'queued', options?: WaitOptions): Promise<Job>;
  printers(options?: CallOptions): Promise<Printer[]>;
  job(id: Job | number | string, options?: CallOptions): Promise<Job>;
  cancel(id: Job | number | string, options?: CallOptions): Promise<Job>;
  retry(id: Job | number | string, options?: CallOptions): Promise<Job>;
  /** The job drawn as the printer prints it (PNG): a Blob in a browser, a Buffer in Node. */
  preview(id: Job | number | string, options?: CallOptions): Promise<Blob | Uint8Array>;
  permission(): Promise<PermissionState>;
  /** Ends the shared event stream. */
  close(): void;
}

export function createClient(options?: ClientOptions): AgentClient;
export function newKey(): string;
export function isLoopbackHost(host: string): boolean;

export class AgentError extends Error {}
export class AgentUnreachable extends AgentError {}
export class PermissionNeeded extends AgentError {
  /** loopback-network or local-network */
  readonly permission: string;
  readonly state: 'prompt' | 'denied';
}
export class Refused extends AgentError {
  /** The HTTP status. */
  readonly status: number;
  /** The agent's text. */
  readonly reason: string;
  /** For a wait: the job that ended otherwise (failed, canceled, expired). */
  readonly job?: Job;
}
export class Held extends AgentError {
  /** The printer's reason, such as paper-end. */
  readonly reason: string;
  readonly job: Job;
}
export class Timeout extends AgentError {
  readonly job?: Job;
}
